// Folding agent names so that look-alike spellings compare equal: used to tell the
// service's refusals that concern this program's name.

import { BUILT_IN } from '../../platform/build-settings';

const LOOK_ALIKES: Record<string, string> = {
  // Cyrillic
  а: 'a', в: 'b', с: 'c', ԁ: 'd', е: 'e', ё: 'e', һ: 'h', н: 'h', і: 'i', ї: 'i', ј: 'j', к: 'k', м: 'm', о: 'o', р: 'p', ԛ: 'q', ѕ: 's', т: 't', у: 'y', х: 'x', ԝ: 'w',
  // Latin
  ɡ: 'g', ı: 'i',
  // Greek
  α: 'a', β: 'b', ε: 'e', η: 'n', ι: 'i', κ: 'k', μ: 'u', ν: 'v', ο: 'o', ρ: 'p', τ: 't', υ: 'u', χ: 'x',
  // digits
  '0': 'o', '1': 'i',
};

/** NFKC, no format characters, lower case, look-alikes replaced, only a-z and 0-9 kept. */
export function foldName(name: string): string {
  const lowered = name.normalize('NFKC').replace(/\p{Cf}/gu, '').toLowerCase();
  let out = '';
  for (const ch of lowered) {
    const c = LOOK_ALIKES[ch] ?? ch;
    if (/^[a-z0-9]$/.test(c)) out += c;
  }
  return out;
}

export class AgentNameGuard {
  private readonly builtIn: string[];

  constructor(serviceAgents: readonly string[] = BUILT_IN.serviceAgents.split(',')) {
    this.builtIn = serviceAgents.map(foldName).filter((x) => x.length > 0);
  }

  /** The name is the service's own ("tavelle" or one of its built-in agents). */
  belongsToDeployment(name: string): boolean {
    const f = foldName(name);
    return f.includes('tavelle') || this.builtIn.some((b) => f.includes(b));
  }

  /** The name is this program's. */
  belongsToOssler(name: string): boolean {
    return foldName(name).includes('ossler');
  }
}
