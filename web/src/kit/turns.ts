// Writes of one kind, one at a time. The program runs every call as a task of its own and
// keeps no order between two of them, so two writes of the same settings sent at once may
// be stored the wrong way round, and a read-change-write that overlaps another loses one
// change. Each write of a kind starts when the one asked for before it has its answer.

const lines = new WeakMap<object, Map<string, Promise<unknown>>>();

/** Runs `work` after every write of this kind asked for before it on `owner` (the bridge) has ended. */
export function inTurn<T>(owner: object, kind: string, work: () => Promise<T>): Promise<T> {
  let kinds = lines.get(owner);
  if (!kinds) {
    kinds = new Map();
    lines.set(owner, kinds);
  }
  const before = kinds.get(kind) ?? Promise.resolve();
  const turn = before.then(work);
  const done = turn.catch(() => undefined);
  kinds.set(kind, done);
  // The last turn of a kind forgets itself when it ends.
  void done.then(() => {
    if (kinds.get(kind) === done) kinds.delete(kind);
  });
  return turn;
}

/**
 * Runs `work` (a read) once every write of this kind asked for before it on `owner` has ended,
 * at once when none is under way; the read holds up no later write.
 */
export function afterTurns<T>(owner: object, kind: string, work: () => Promise<T>): Promise<T> {
  const before = lines.get(owner)?.get(kind);
  return before ? before.then(work) : work();
}
