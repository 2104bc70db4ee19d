import type { Catalogue } from '../catalogue';
import { counted } from '../plural';

// Texts of the application root and its pages: top bar, page heads, status
// overlays, home, the sessions browser, the reading view and preparation.
export const pagesEn: Catalogue = {
  // page heads
  'ossler.head.settingsSub': 'Changes save as you make them.',
  'ossler.head.done': 'Done',
  'ossler.head.close': 'Close',
  'ossler.head.newKicker': 'Record locally',
  'ossler.head.titleLabel': 'Meeting title',
  'ossler.read.sub': 'You can read this session. Select Edit to change it.',
  'ossler.read.subUnfinished': 'This meeting did not end. Select Continue to record more of it.',
  'ossler.read.edit': 'Edit',
  'ossler.read.continue': 'Continue',
  'ossler.nav.beforeContinue': 'before you continue it',
  'ossler.nav.beforeContinueOrChange': 'before you continue or change one',

  // status overlays
  'ossler.status.checking': 'The Ossler checks the speech engine.',
  'ossler.status.ready': 'The speech engine is ready ({model}).',
  'ossler.status.missing': 'The speech engine is not ready. {hint}',
  'ossler.status.missingPlain': 'The speech engine is not ready.',
  'ossler.status.modelDownload': 'The speech model downloads ({pct}%).',
  'ossler.status.pluginDownload': 'Downloading {label} ({pct}%).',
  'ossler.status.saveAgain': 'Save again',

  // home
  'ossler.home.startTitle': 'Record a meeting on this computer',
  'ossler.home.record': 'Record locally',
  'ossler.home.return': 'Return to the meeting',
  'ossler.home.attachTitle': 'Attach to a Tavelle meeting',
  'ossler.home.connecting': 'Connecting to the meeting',
  'ossler.home.hostDecides': 'The host or a moderator decides on the Ossler request.',
  'ossler.home.attachThis': 'Attach to this meeting',
  'ossler.home.inviteLabel': 'Invite link',
  'ossler.home.attach': 'Attach',
  'ossler.home.engineMustBeReady': 'The speech engine must be ready',
  'ossler.home.dismiss': 'Dismiss',
  'ossler.home.hostOnTavelle': 'Host meetings on Tavelle',
  'ossler.home.recent': 'Recent sessions',
  'ossler.home.noSessions': 'No sessions yet. Each meeting that you record or attach to shows here.',
  'ossler.home.seeAll': 'See all {n} sessions',
  'ossler.home.openSessions': 'Open Sessions',
  'ossler.home.readOthers': 'You can read other sessions.',
  'ossler.home.unfinished': '{title} did not end: its page closed while it was live. Open it to continue or to end it.',
  'ossler.home.openUnfinished': 'Open it',
  'ossler.setup.kicker': 'Before your first meeting',
  'ossler.setup.title': 'Get the speech model',
  'ossler.setup.titleNoDownload': 'The speech model',
  'ossler.setup.titleFailed': 'The speech model does not work',
  'ossler.setup.checking': 'The Ossler checks the speech model.',
  'ossler.setup.failed': 'The download stopped: {error}',
  'ossler.setup.download': 'Download ({size})',
  'ossler.setup.retry': 'Try again',
  'ossler.setup.allModels': 'See all models',

  // sessions browser
  'ossler.sessions.search': 'Search sessions',
  'ossler.sessions.loading': 'Loading sessions',
  'ossler.sessions.noMatch': 'No session matches this search.',
  'ossler.sessions.none': 'No sessions yet.',
  'ossler.sessions.loadingMore': 'The Ossler loads more sessions.',
  'ossler.sessions.end': 'That is every session.',
  'ossler.sessions.folder': 'Folder',
  'ossler.sessions.changeFolder': 'Change the folder',
  'ossler.sessions.localMeeting': 'Local meeting',
  'ossler.sessions.chipActive': 'active',
  'ossler.sessions.chipUnfinished': 'unfinished',
  'ossler.sessions.chipContinue': 'improvement paused',
  'ossler.sessions.chipVoices': counted('1 voice to name', '{n} voices to name'),

  // reading view
  'ossler.read.length': 'Length',
  'ossler.read.sections': 'Sections',
  'ossler.read.speakers': 'Speakers',
  'ossler.read.empty': 'Nothing was said in this section.',

  // preparation
  'ossler.prep.path': 'Format',
  'ossler.prep.meetingDetail': 'No agenda. Take notes.',
  'ossler.prep.sections': counted('1 section', '{n} sections'),
  'ossler.prep.interview': 'Interview',
  'ossler.prep.interviewTitle': 'User Interview',
  'ossler.prep.sectionsHeading': 'Sections',
  'ossler.prep.sectionTitle': 'Title of section {n}',
  'ossler.prep.addSection': 'Add section',
  'ossler.prep.removeSection': 'Remove the section “{title}”',
  'ossler.prep.people': 'People',
  'ossler.prep.addPerson': 'Add a participant',
  'ossler.prep.removePerson': 'Remove {name}',
  'ossler.prep.language': 'Spoken language',
  'ossler.prep.langAuto': 'Detect automatically',
  'ossler.prep.englishOnly': 'The speech model {model} hears English only: it writes English words for any language.',
  'ossler.prep.start': 'Start the meeting',

  // settings sections
  'ossler.section.account': 'Account',
  'ossler.section.accountIntro': 'Pair this Ossler with your Tavelle account.',
  'ossler.section.transcripts': 'Transcripts',
  'ossler.section.transcriptsIntro': 'Choose how speech becomes text.',
  'ossler.section.summaries': 'Summaries',
  'ossler.section.summariesIntro': 'Choose the program that writes the summary of each section.',
  'ossler.section.agents': 'Your agents',
  'ossler.section.sessions': 'Sessions',
  'ossler.section.sessionsIntro': 'Choose where the Ossler saves your sessions, and open them in your browser.',
  'ossler.section.sessionsIntroFolder': 'Choose where the Ossler saves your sessions.',
  'ossler.section.advanced': 'Advanced',
  'ossler.section.advancedIntro': 'Change these values only for development or for your own deployment. An empty field uses the servers of this deployment.',

  // pages that come with a later part of the interface

  // the program's one live meeting, as the other pages show it
  'ossler.live.where.window': 'in the Ossler window',
  'ossler.live.where.tab': 'in a browser tab',
  'ossler.live.where.otherTab': 'in another browser tab',
  'ossler.live.elsewhere': 'The meeting “{title}” is live {where}.',
  'ossler.live.endThere': 'End it there {before}.',
  'ossler.live.readElsewhere': 'This meeting is live {where}. You can read it here and continue it there.',
  'ossler.live.showWindow': 'Show the window',
  'ossler.live.switchTab': 'Switch to that tab to return to the meeting.',

  // quitting while another page runs the meeting
  'ossler.close.elsewhere': 'The meeting “{title}” is live {where}. Closing the Ossler stops it there, and what was not saved there yet is lost.',
  'ossler.closeAsk.elsewhereTitle': 'Keep the meeting running?',
  'ossler.closeAsk.elsewhereLede': 'The meeting “{title}” is live {where}. Quitting the Ossler stops it there. The Ossler can keep running from its icon in the panel.',
  'ossler.closeAsk.elsewhereLedeWindow': 'The meeting “{title}” is live {where}. Quitting the Ossler stops it there. The meeting keeps running while this window stays open.',
};
