// The app's log of failures that nobody is shown on screen: one line each, with what failed
// and why, in the developer console. Tests send the lines elsewhere so their output stays
// readable.

import { errorText } from './error-text';

export type LogSink = (line: string) => void;

const consoleSink: LogSink = (line) => console.warn(line);
let sink: LogSink = consoleSink;

/** Logs a failure nobody is shown: `what` says what was tried, the error why it failed. */
export function logFailure(what: string, err: unknown): void {
  sink(`[ossler] ${what}: ${errorText(err)}`);
}

/** Sends the log's lines to `next` (the console again with null). */
export function setLogSink(next: LogSink | null): void {
  sink = next ?? consoleSink;
}

/** A `.catch` handler that logs the failure and answers `fallback`. */
export function loggedAs<T>(what: string, fallback: T): (err: unknown) => T {
  return (err) => {
    logFailure(what, err);
    return fallback;
  };
}

/** A `.catch` handler that logs the failure. */
export function logged(what: string): (err: unknown) => void {
  return loggedAs(what, undefined);
}
