import type { Catalogue } from '../catalogue';

// Formal address: only the page texts that address the user.
export const pagesDeSie: Catalogue = {
  'ossler.read.sub': 'Sie können diese Sitzung lesen. Wählen Sie „Bearbeiten“, um sie zu ändern.',
  'ossler.read.subUnfinished': 'Dieses Meeting wurde nicht beendet. Wählen Sie „Fortsetzen“, um weiter aufzunehmen.',
  'ossler.nav.beforeContinue': 'bevor Sie es fortsetzen',
  'ossler.nav.beforeContinueOrChange': 'bevor Sie eine fortsetzen oder ändern',
  'ossler.home.noSessions': 'Noch keine Sitzungen. Jedes Meeting, das Sie aufnehmen oder mit dem Sie sich verbinden, erscheint hier.',
  'ossler.home.readOthers': 'Sie können andere Sitzungen lesen.',
  'ossler.home.unfinished': '{title} wurde nicht beendet: Die Seite wurde geschlossen, während das Meeting lief. Öffnen Sie es, um weiterzumachen oder es zu beenden.',
  'ossler.setup.kicker': 'Vor Ihrem ersten Meeting',
  'ossler.section.accountIntro': 'Koppeln Sie diesen Ossler mit Ihrem Tavelle-Konto.',
  'ossler.section.transcriptsIntro': 'Wählen Sie, wie aus Sprache Text wird.',
  'ossler.section.summariesIntro': 'Wählen Sie das Programm, das die Zusammenfassung jedes Abschnitts schreibt.',
  'ossler.section.agents': 'Ihre Agenten',
  'ossler.section.sessionsIntro': 'Wählen Sie, wo der Ossler Ihre Sitzungen speichert, und öffnen Sie sie in Ihrem Browser.',
  'ossler.section.sessionsIntroFolder': 'Wählen Sie, wo der Ossler Ihre Sitzungen speichert.',
  'ossler.section.advancedIntro': 'Ändern Sie diese Werte nur für die Entwicklung oder für Ihre eigene Installation. Ein leeres Feld nutzt die Server dieser Installation.',

  // das eine laufende Meeting des Programms
  'ossler.live.endThere': 'Beenden Sie es dort, {before}.',
  'ossler.live.readElsewhere': 'Dieses Meeting läuft {where}. Sie können es hier lesen und dort fortsetzen.',
  'ossler.live.switchTab': 'Wechseln Sie zu diesem Tab, um zum Meeting zurückzukehren.',
};
