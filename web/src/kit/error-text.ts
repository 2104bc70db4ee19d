/** The text to show for a failed call: an Error's message, a string as it is, anything else as text. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === 'string' ? err : String(err);
}
