// The packages of web/ that the fakes beside this file run on (`ws`, the live-share
// relay), found through web/node_modules (a test environment may give no file
// address: then the tests run from web/).
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const webDir = (() => {
  try {
    return resolve(dirname(fileURLToPath(import.meta.url)), '../../web');
  } catch {
    return process.cwd();
  }
})();

/** `require` as web/ sees it. */
export const webRequire = createRequire(resolve(webDir, 'package.json'));
