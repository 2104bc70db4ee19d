// The name of the engine that wrote a summary, as the page shows it: the back end stores its
// own engines under fixed English names, shown here in the page's language; any other name
// (a model, a command) is shown as stored.

import { translate } from '../texts';

const OWN_ENGINES: Record<string, string> = {
  'plain extract': 'ossler.summaries.choice.extract',
};

export function engineName(stored: string): string {
  const key = Object.hasOwn(OWN_ENGINES, stored) ? OWN_ENGINES[stored] : undefined;
  return key ? translate(key) : stored;
}
