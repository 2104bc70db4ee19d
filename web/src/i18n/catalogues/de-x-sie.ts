import type { Catalogue } from '../catalogue';

export const deSie: Catalogue = {};
