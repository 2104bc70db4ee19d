import type { Catalogue } from '../catalogue';

export const de: Catalogue = {
  'ossler.engine.noAnswer': 'Der Ossler hat nicht geantwortet.',
};
