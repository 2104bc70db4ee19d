// The account token and its issuer. The token is a secret: the page holds it
// in memory only and hands it to the back end (which keeps it in the keychain)
// with the bridge record, and reads it back from there at start; it is never
// written to web storage, logs or files.

export const TOKEN_ENTRY = 'tavelle-account-token';

/** Where the entries live; the page's own holder keeps them in memory. */
export interface TokenEntries {
  get(name: string): string | null;
  set(name: string, value: string): void;
  remove(name: string): void;
}

export class MemoryEntries implements TokenEntries {
  private readonly values = new Map<string, string>();
  get(name: string): string | null {
    return this.values.get(name) ?? null;
  }
  set(name: string, value: string): void {
    this.values.set(name, value);
  }
  remove(name: string): void {
    this.values.delete(name);
  }
}

/** The entry names: a launch-fixed account address gets entries of its own. */
export function entryNames(launchAccount: string | null): { token: string; issuer: string } {
  const token = launchAccount ? `${TOKEN_ENTRY}@${launchAccount}` : TOKEN_ENTRY;
  return { token, issuer: `${token}:issuer` };
}

export class AccountToken {
  constructor(
    private readonly entries: TokenEntries,
    /** The launch override of the account address, or null. */
    private readonly launchAccount: () => string | null,
  ) {}

  private names() {
    return entryNames(this.launchAccount());
  }

  /**
   * The token for the account address given, or null. A token whose issuer is
   * another address reads as absent (and stays stored); one without an issuer
   * is adopted by this address.
   */
  current(account: string): string | null {
    const n = this.names();
    const token = this.entries.get(n.token);
    if (!token) return null;
    const issuer = this.entries.get(n.issuer);
    if (issuer === null) {
      this.entries.set(n.issuer, account);
      return token;
    }
    return issuer === account ? token : null;
  }

  store(token: string, issuer: string): void {
    const n = this.names();
    this.entries.set(n.token, token);
    this.entries.set(n.issuer, issuer);
  }

  /** Removes the token and its issuer. */
  remove(): void {
    const n = this.names();
    this.entries.remove(n.token);
    this.entries.remove(n.issuer);
  }
}
