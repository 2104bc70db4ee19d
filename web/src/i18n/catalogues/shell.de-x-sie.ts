import type { Catalogue } from '../catalogue';

export const shellDeSie: Catalogue = {
  'shell.ask.timeout': 'Es kam rechtzeitig keine Antwort. Tavelle kann den Vorgang noch abschließen. Wählen Sie „Abbrechen“ und sehen Sie sich die Seite an, bevor Sie es noch einmal versuchen.',
  'shell.error.network': 'Die Verbindung ist fehlgeschlagen. Prüfen Sie, ob dieser Computer online ist, und versuchen Sie es dann noch einmal.',
  // a server on this computer that does not answer
  'shell.error.networkLocal': 'Die Verbindung ist fehlgeschlagen. Prüfen Sie, ob der Server unter {address} auf diesem Computer läuft, und versuchen Sie es dann noch einmal.',
};
