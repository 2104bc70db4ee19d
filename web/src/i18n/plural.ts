import type { MessageFn } from './catalogue';
import { fill } from './catalogue';

/** A counted text: the one form for n = 1 (as the locale counts), the other form otherwise; {n} is filled. */
export function counted(one: string, other: string, zero?: string): MessageFn {
  return (params, fmt) => {
    const n = Number(params.n ?? 0);
    return fill(fmt.plural(n, { one, other, zero }), { ...params, n: fmt.number(n) });
  };
}
