import { describe, expect, it } from 'vitest';
import { createPlatformBridge } from '../platform/bridge';
import { FakeServer, FakeShell, fakeDeps, flush } from '../platform/testing/fakes';
import { boot } from './boot';

describe('start of the page', () => {
  it('renders while the pairing hand-over still waits for the keychain, and hands it over all the same', async () => {
    // A locked keyring that asks the person holds the pairing read until they answer.
    const shell = new FakeShell().on('ui_locale_get', null).on('ui_locale_set', null);
    const bridge = createPlatformBridge(fakeDeps('desktop', shell, new FakeServer()));
    let answer: () => void = () => {};
    let handed = false;
    const push = () =>
      new Promise<void>((ok) => {
        answer = () => {
          handed = true;
          ok();
        };
      });
    let rendered: boolean | null = null;
    void boot(bridge, push).then((r) => (rendered = r));
    await flush(20);
    expect(rendered).toBe(true);
    answer();
    await flush();
    expect(handed).toBe(true);
  });
});
