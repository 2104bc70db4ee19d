import type { Catalogue } from '../catalogue';
import { counted } from '../plural';

// Formal address: only the session page texts that address the user.
export const sessionDeSie: Catalogue = {
  'ossler.live.onlineHintBrowser': 'Einige Personen sind nicht vor Ort. Wählen Sie in Chrome oder Edge den Tab des Meetings und wählen Sie „Audio teilen“. Firefox kann keinen Tab-Ton teilen.',
  'ossler.live.micOnlyYou': 'Das Mikrofon hört nur Sie',
  'ossler.live.micOnlyYouHint': 'Ihre Wörter gehören Ihnen. Die Wörter der anderen gehören der ausgewählten Person.',
  'ossler.live.micShared': 'Sie teilen das Mikrofon',
  'ossler.live.noModel': 'Kein Live-Transkript: Auf diesem Computer ist kein Sprachmodell. Der Ossler nimmt den Ton auf. Sobald ein Modell da ist, können Sie die Aufnahme transkribieren.',
  'ossler.live.echoFiltered': 'Ihr Mikrofon hört auch die anderen. Der Ossler entfernt die doppelten Wörter. Mit Kopfhörern bleibt beides getrennt.',
  'ossler.live.echoSystem': 'Der Ossler nimmt die anderen über diesen Computer auf und entfernt ihre Wörter aus Ihrem Mikrofon-Transkript.',
  'ossler.live.echoCancelled': 'Die Echounterdrückung entfernt den Ton der anderen aus Ihrem Mikrofon.',
  'ossler.live.echoOff': 'Die Echounterdrückung ist aus. Mit Kopfhörern bleibt der Ton der anderen aus Ihrem Mikrofon.',
  'ossler.live.micAsking': 'Das System fragt nach dem Mikrofon. Erlauben Sie es, um weiterzumachen, oder drücken Sie Stopp.',

  'ossler.consent.inMeetingTitled': 'Sie sind gerade im Tavelle-Meeting „{title}“',
  'ossler.consent.inMeeting': 'Sie sind gerade in einem Tavelle-Meeting',
  'ossler.consent.roomText': 'Eine Aufnahme hier würde dieses Meeting ohne die Zustimmung seiner Teilnehmenden aufnehmen. Beenden Sie diese Sitzung. Die Ossler-Seite bietet dann an, sich mit dem Meeting zu verbinden.',
  'ossler.consent.askTitle': 'Fragen Sie alle, bevor Sie aufnehmen',
  'ossler.consent.sayHere': 'Sagen Sie diesen Satz zu den Personen hier:',
  'ossler.consent.copyRemote': 'Kopieren Sie diesen Satz in den Chat des Online-Meetings oder sagen Sie ihn:',
  'ossler.consent.sayBoth': 'Sagen Sie diesen Satz zu den Personen hier und kopieren Sie ihn in den Chat des Online-Meetings:',
  'ossler.consent.ifNot': 'Wenn jemand nicht zustimmt, nehmen Sie nicht auf.',
  'ossler.consent.tellMe': 'Sagen Sie mir jetzt, wenn Sie nicht zustimmen.',

  'ossler.share.intro': 'Schicken Sie einen Link. Alle mit dem Link können das Transkript, die Notizen und die Zusammenfassungen lesen. Der Ossler sendet diesen Text an {server}.',
  'ossler.share.failed.refusedUnpaired': 'Der Sync-Server {server} hat das Teilen ohne Anmeldung abgelehnt. Koppeln Sie diesen Ossler mit Ihrem Konto und versuchen Sie es dann noch einmal.',

  'ossler.doc.findMarkdown': 'Die Suche durchsucht nicht die Markdown-Ansicht. Wählen Sie Notizen, um die Sitzung zu durchsuchen.',
  'ossler.live.modelFailed': 'Kein Live-Transkript: Das Sprachmodell wurde nicht geladen. Der Ossler nimmt den Ton auf. Sobald ein Modell geladen ist, können Sie die Aufnahme transkribieren.',
  'ossler.live.noAnswer': 'Der Ossler antwortet nicht: Im Moment wird nichts transkribiert oder gespeichert. Diese Seite behält den Ton, den sie hört, und speichert ihn, sobald der Ossler wieder antwortet. Wenn Sie die Seite schließen, geht er verloren.',
  'ossler.doc.pressListen': 'Drücken Sie Zuhören, um das Transkript zu beginnen.',
  'ossler.doc.pressListenToRecord': 'Drücken Sie Zuhören, um den Ton aufzunehmen.',
  'ossler.doc.heardNoText': 'Der Ossler hört Geräusche, aber das Sprachmodell hat darin keine Wörter erkannt. Wenn jemand spricht, gehen Sie näher ans Mikrofon oder wählen Sie unter Einstellungen → Transkripte ein anderes Sprachmodell.',
  'ossler.doc.summaryKept': 'Der Ossler hat diese Zusammenfassung nicht erneuert, weil Sie sie geändert haben.',
  'ossler.doc.summaryStaleWaits': 'Diese Zusammenfassung beschreibt das Transkript vor der Verbesserung. Der Ossler schreibt sie neu, sobald Sie die Stimmen benannt haben.',
  'ossler.doc.nameFirst': counted(
    'Benennen Sie zuerst die Stimmen. Dann schreibt der Ossler die Zusammenfassung mit den Namen.',
    'Benennen Sie zuerst die Stimmen. Dann schreibt der Ossler die Zusammenfassungen mit den Namen.',
  ),

  'ossler.refine.notSaved': 'Der Ossler konnte den Fortschritt nicht speichern. Wenn Sie jetzt beenden, ist diese Arbeit verloren.',
  'ossler.refine.installModels': 'Installieren Sie Modelle unter Einstellungen → Transkripte für bessere Wörter und Sprechertrennung.',
  'ossler.refine.installFirst': 'Um das Transkript zu verbessern, installieren Sie unter Einstellungen → Transkripte ein Wortmodell oder die Sprechertrennung.',

  'ossler.voices.allNamedIntro': 'Jede Stimme hat einen Namen. Wählen Sie Ändern, um eine Stimme einer anderen Person zu geben. ',
  'ossler.voices.nothingUntilDone': 'Nichts ändert sich, bis Sie Fertig wählen.',
  'ossler.voices.listenAssign': '. Hören Sie sich jede Stimme an und ordnen Sie sie einer Person zu. Ordnen Sie Stimmen derselben Person zu, um sie zusammenzuführen. ',
  'ossler.voices.summaryWaits': counted(
    'Die Zusammenfassung wartet auf die Namen. Wenn jede Stimme einen Namen hat, wählen Sie Fertig. Dann schreibt der Ossler die Zusammenfassung.',
    'Die Zusammenfassungen warten auf die Namen. Wenn jede Stimme einen Namen hat, wählen Sie Fertig. Dann schreibt der Ossler die Zusammenfassungen.',
  ),
  'ossler.voices.fewer': 'Mit Ihnen nehmen {listed} Personen teil, und der Ossler hat {voices} gefunden. Eine Stimme kann zwei Personen enthalten. Wählen Sie Nicht eine Person, um sie zu trennen.',
  'ossler.voices.assignTitle': 'Diese Stimme {name} zuordnen. Das gilt, wenn Sie Fertig wählen.',
  'ossler.voices.notSaved': 'Der Ossler konnte die Stimmen nicht speichern. Ihre Auswahl ist noch da. Wählen Sie noch einmal Fertig.',
  'ossler.voices.closeLede': 'Der Ossler behält die gewählten Namen und die getrennten Stimmen nicht.',
  'ossler.voices.footSplit': 'Sie können Stimmen unbenannt lassen und sie später in der Stimmenliste zuordnen. Wenn eine Stimme zwei Personen enthält, wählen Sie Nicht eine Person, um sie zu trennen.',
  'ossler.voices.footImprove': 'Sie können Stimmen unbenannt lassen und sie später in der Stimmenliste zuordnen. Um eine Stimme mit zwei Personen zu trennen, wählen Sie zuerst Transkript verbessern.',

  'shell.player.failed': 'Tavelle kann diese Aufnahme nicht abspielen. Versuchen Sie es später noch einmal.',
  'shell.player.rebuilding': 'Tavelle erstellt die Aufnahme neu. Versuchen Sie es in ein paar Minuten noch einmal.',
  'shell.player.gap.orgDeleted': 'Ihre Organisation hat diesen Teil gelöscht.',
};
