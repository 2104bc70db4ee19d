import type { Formatters } from './formatters';

export type Params = Record<string, unknown>;
export type MessageFn = (params: Params, fmt: Formatters) => string;
/** A text, a function of the parameters, or either with a translator's note and a maximum length. */
export type MessageValue = string | MessageFn | { text: string | MessageFn; note?: string; max?: number };
export type Catalogue = Record<string, MessageValue>;

/** Replaces each {name} whose name is among the parameters; other placeholders stay. */
export function fill(text: string, params: Params | undefined): string {
  if (!params) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) && params[name] !== undefined && params[name] !== null
      ? String(params[name])
      : whole,
  );
}

export function render(value: MessageValue, params: Params | undefined, fmt: Formatters): string {
  const v = typeof value === 'object' ? value.text : value;
  return typeof v === 'function' ? v(params ?? {}, fmt) : fill(v, params);
}
