// Waiting in real time for what a loopback server or socket does, for the meeting tests.

/** Checks every `stepMs` until `check` holds; fails after `ms`. */
export async function until(check: () => boolean, ms = 8000, stepMs = 20): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, stepMs));
  }
}
