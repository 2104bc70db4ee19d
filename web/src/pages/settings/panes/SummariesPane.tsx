import { translate } from '../../../i18n/translate';

export function SummariesPane() {
  return <p className="app-note">{translate('ossler.placeholder.settings')}</p>;
}
