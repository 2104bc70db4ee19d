import type { Catalogue } from '../catalogue';

// Förmliche Anrede: nur die Texte der Einstellungen, die den Menschen ansprechen.
export const settingsDeSie: Catalogue = {
  'ossler.licences.lede': 'Der Ossler lädt diese Modelle von ihren Quellen herunter. Dort finden Sie die Lizenz und die Hinweise jedes Modells.',
  'ossler.pairingUi.pendingIntro': 'Ihr Browser zeigt die Freigabeseite. Prüfen Sie, dass sie diesen Code zeigt, und geben Sie dann frei.',
  'ossler.pairingUi.notOpen': 'Ist die Seite nicht offen? Öffnen Sie',
  'ossler.pairingUi.signInFirst': '. Melden Sie sich an, bevor Sie freigeben.',
  'ossler.pairingUi.yourAccount': 'Ihr Konto',
  'ossler.settings.nameTitle': 'Ihr Name',
  'ossler.settings.nameHint': 'Der Ossler schreibt diesen Namen neben die Zeilen, die Sie sagen.',
  'ossler.update.line.ready': 'Version {version} ist bereit. Starten Sie den Ossler neu, um sie zu nutzen.',
  'ossler.sessionsPane.browserTitle': 'In Ihrem Browser',

  'ossler.offer.body': 'Trennen Sie die Sprecher und schreiben Sie bessere Wörter. Alles läuft auf diesem Computer.',
  'ossler.summaries.setUpAgents': 'Unter Ihre Agenten einrichten',
  'ossler.agents.runLogin': 'Führen Sie in einem Terminal {command} aus.',
  'ossler.agents.servicesWarning': 'Diese Dienste können mit Ihren Konten handeln. {name} nutzt sie nur für Ihre eigenen Fragen.',
  'ossler.agents.actingForAccount': 'Handelt für Ihr Konto',
  'ossler.models.midMeetingInstall': 'Braucht ein Wortmodell. Installieren Sie oben eines.',
  'ossler.models.againNeedsModel': 'Braucht ein Sprachmodell, das funktioniert. Wählen Sie oben eines.',
  'ossler.agents.direct': 'Andere Agenten können den Meeting-Dienst direkt unter {address} nutzen. Verwalten Sie das in Ihrem Konto:',
  'ossler.agents.testNeedsPairing': 'Der Test von {name} nutzt die Tavelle-Werkzeuge: Koppeln Sie diesen Ossler zuerst mit Ihrem Konto.',
  // wo der Schalter des Agenten-Endpunkts gehalten wird
  'ossler.agents.serveInWindow': 'Sie können diese Einstellung im Ossler-Fenster ändern.',
  // die Identität, wie der Schlüsselbund sie nennt
  'ossler.attachSettings.noneHint': 'Der Ossler legt seine Agenten-Identität an, wenn er sich zum ersten Mal mit einem Meeting verbindet, und bewahrt sie im Schlüsselbund auf. Der Schlüsselbund fragt Sie dabei vielleicht zuerst nach seinem Passwort.',
  'ossler.attachSettings.lockedHint': 'Der Schlüsselbund ist gesperrt. Um die Identität zu sehen, öffnen Sie den Schlüsselbund: Er fragt nach seinem Passwort.',
  'ossler.attachSettings.declined': 'Sie haben die Frage des Schlüsselbunds geschlossen, darum fragt der Ossler nicht von selbst noch einmal. Er fragt, wenn Sie es wollen.',
};
