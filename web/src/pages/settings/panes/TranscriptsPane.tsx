import { translate } from '../../../i18n/translate';

export function TranscriptsPane() {
  return <p className="app-note">{translate('ossler.placeholder.settings')}</p>;
}
