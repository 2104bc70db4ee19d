import type { Catalogue } from '../catalogue';

export const en: Catalogue = {
  'ossler.engine.noAnswer': 'The Ossler did not answer.',
  'ossler.engine.summaryCancelled': 'The summary was cancelled.',
  'ossler.engine.summaryHttp': 'Summary failed (HTTP {status}).',
  'ossler.engine.transcribeHttp': 'Transcription failed (HTTP {status}).',
  'ossler.owner.saveFailed': 'The Ossler could not save your name.',
  'ossler.summaries.saveFailed': 'The Ossler could not save these settings.',
  'ossler.storage.readFailed': 'The Ossler could not read the vault.',
  'ossler.storage.moveFailed': 'Could not move the vault.',
  'ossler.save.cannotWrite': 'The Ossler cannot write the session file.',
};
