import type { Catalogue } from '../catalogue';

// Texts of the settings panes, pairing, plugins and updates.
export const settingsEn: Catalogue = {
  // account and pairing
  'ossler.pairingUi.groupTitle': 'Tavelle account',
  'ossler.pairingUi.pendingIntro': 'Your browser shows the approval page. Make sure that it shows this code, then approve.',
  'ossler.pairingUi.notOpen': 'Is the page not open? Open',
  'ossler.pairingUi.signInFirst': '. Sign in before you approve.',
  'ossler.pairingUi.cancel': 'Cancel',
  'ossler.pairingUi.silent': 'Paired. The account server does not answer now.',
  'ossler.pairingUi.silentShort': 'The account server does not answer now.',
  'ossler.pairingUi.yourAccount': 'Your account',
  'ossler.pairingUi.notPaired': 'This Ossler is not paired with an account',
  'ossler.pairingUi.unpair': 'Unpair',
  'ossler.pairingUi.pairShort': 'Pair',
  'ossler.settings.nameTitle': 'Your name',
  'ossler.settings.nameLabel': 'Name',
  'ossler.settings.nameHint': 'The Ossler writes this name beside the lines you say.',

  // updates
  'ossler.update.line.current': 'The Ossler checks for a new version every six hours.',
  'ossler.update.line.ready': 'Version {version} is ready. Restart the Ossler to use it.',
  'ossler.update.check': 'Check for a new version',
  'ossler.update.restartNow': 'Restart now',
  'ossler.update.later': 'Later',
  'ossler.update.banner': 'Version {version} of the Ossler is ready.',

  // plugins
  'ossler.plugins.lineInstalling': 'The download is complete. The Ossler installs it when the model is not in use.',
  'ossler.plugins.lineChecking': 'Checking the downloaded files.',
  'ossler.plugins.lineDownloading': 'Downloading ({pct}%).',
  'ossler.plugins.lineUpdate': 'Update available. The current version stays active until the update finishes.',
  'ossler.plugins.lineReady': 'Ready',
  'ossler.plugins.lineNotInstalled': 'Not installed. {mb} MB.',
  'ossler.plugins.removeTitle': 'Remove {label}?',
  'ossler.plugins.remove': 'Remove',

  // sessions pane
  'ossler.sessionsPane.folderTitle': 'Session folder',
  'ossler.sessionsPane.folderLabel': 'Folder',
  'ossler.sessionsPane.move': 'Move sessions',
  'ossler.sessionsPane.useDefault': 'Use default',
  'ossler.sessionsPane.browserTitle': 'In your browser',
  'ossler.sessionsPane.open': 'Open in browser',
  'ossler.sessionsPane.opening': 'Opening',
  'ossler.sessionsPane.opened': 'Opened',
  'ossler.sessionsPane.serveOnStart': 'Serve the browser address when the app starts',
  'ossler.twin.serving': 'Serving on 127.0.0.1:{port}. Only browsers opened from this Ossler can connect.',

  // advanced
  'ossler.advanced.signIn': 'Sign-in',
  'ossler.advanced.service': 'Meeting service',
  'ossler.advanced.serviceHint': 'The Ossler reads {path} of this address, or asks port {port} of its host.',
  'ossler.advanced.sync': 'Live sharing: sync server',
  'ossler.advanced.shareBase': 'Live sharing: share page',
  'ossler.advanced.dataDir': 'Settings folder',
  'ossler.advanced.identityTitle': 'Agent identity',
  'ossler.trust.title': 'Approved meeting services',
  'ossler.trust.remove': 'Remove',
  'ossler.trust.removeTitle': 'Remove the meeting service at {origin}?',
};
