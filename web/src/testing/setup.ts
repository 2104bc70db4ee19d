// Runs before every test file: failures the app logs stay out of the test output.

import { setLogSink } from '../platform/log';

setLogSink(() => {});
