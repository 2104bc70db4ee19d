// The layers of the interface's source, from the bottom up. A file imports only from its
// own folder and from the folders of the rows below it; folders that share a row may
// import from each other as long as no two of them do so both ways round. A folder's
// tests and its testing/ fakes sit in the folder and hold the same rule. Files directly
// in src/ are named here one by one (a file's tests go with it: `App.test.tsx` is
// `App.tsx`'s). layers.test.ts reads every import in src/ against this list.

export interface Layer {
  /** A folder of src/, or a file directly in src/. */
  name: string;
  /** What it is there for. */
  job: string;
}

export const LAYERS: readonly (readonly Layer[])[] = [
  [
    { name: 'layers.ts', job: 'this list' },
    { name: 'boot', job: 'the plain scripts index.html runs before the interface loads: language, theme, top-bar fit' },
  ],
  [{ name: 'i18n', job: 'the texts of every language, the active language and its formats' }],
  [{ name: 'platform', job: 'the only door to the back end: the bridge, page storage, addresses, stores, the failure log' }],
  [{ name: 'theme', job: 'the moments of the day, their colours and the chosen theme' }],
  [{ name: 'kit', job: 'small shared components and hooks every page draws with' }],
  [{ name: 'service', job: 'the calls to the meeting service and the paired account' }],
  [{ name: 'session', job: 'the session the user works on: its document, capture, transcript, saving and the session controller' }],
  [
    { name: 'formats', job: 'the meeting formats and the sections each one begins with' },
    { name: 'stores', job: 'the shared stores of the speech model, the machine and the owner’s name' },
  ],
  [{ name: 'meeting', job: 'online meetings: attach, summons, gateway, media and live share' }],
  [{ name: 'app', job: 'the frame every page sits in: navigation, routes, top bar, page head, overlays, menu bar and shortcuts' }],
  [{ name: 'pages', job: 'one folder per page: home, preparation, session, reading, sessions, settings, deletion' }],
  [{ name: 'App.tsx', job: 'the root: makes the bridge’s stores, the session controller and the services, and mounts the pages in the frame' }],
  [{ name: 'main.tsx', job: 'the entry point: boots the page and renders the root' }],
  [{ name: 'testing', job: 'the test run’s setup and the tests that read across the whole tree' }],
];
