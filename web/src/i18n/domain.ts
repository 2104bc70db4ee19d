/** Two-label public suffixes under which no domain cookie may be set. */
const PUBLIC_SUFFIXES = new Set([
  // country suffixes
  'co.uk', 'org.uk', 'ac.uk', 'gov.uk', 'me.uk', 'ltd.uk', 'plc.uk', 'net.uk',
  'com.au', 'net.au', 'org.au', 'edu.au', 'gov.au',
  'co.nz', 'org.nz', 'net.nz', 'co.jp', 'ne.jp', 'or.jp', 'ac.jp', 'go.jp',
  'co.kr', 'or.kr', 'com.br', 'net.br', 'org.br', 'com.cn', 'net.cn', 'org.cn',
  'co.in', 'net.in', 'org.in', 'co.za', 'org.za', 'com.mx', 'org.mx', 'com.tr',
  'com.ar', 'com.sg', 'com.hk', 'com.tw', 'co.il', 'co.at', 'or.at', 'co.id',
  'com.pl', 'com.es', 'com.pt', 'co.th', 'com.my', 'com.ph', 'com.vn', 'com.ua',
  // shared hosting
  'github.io', 'gitlab.io', 'vercel.app', 'netlify.app', 'pages.dev', 'workers.dev',
  'herokuapp.com', 'azurewebsites.net', 'cloudfront.net', 'appspot.com', 'web.app',
  'firebaseapp.com', 'onrender.com', 'fly.dev', 'ngrok.io', 'ngrok-free.app',
  'blogspot.com', 'glitch.me', 'repl.co', 'surge.sh', 'azurestaticapps.net',
]);

const DROPPED_FIRST_LABELS = new Set(['app', 'meet', 'home', 'www']);

/** The host without port and trailing dot, lower-cased. */
export function bareHost(host: string): string {
  let h = host.trim().toLowerCase();
  if (h.startsWith('[')) {
    const end = h.indexOf(']');
    return end > 0 ? h.slice(0, end + 1) : h;
  }
  const colons = h.split(':').length - 1;
  if (colons === 1) h = h.slice(0, h.indexOf(':'));
  return h.replace(/\.$/, '');
}

/**
 * The domain a language cookie may be shared on, or null: none for
 * localhost, *.localhost, IP addresses and one-label names; a first label
 * app, meet, home or www is dropped when three or more labels remain; none
 * when what is left is a public suffix.
 */
export function registrableDomain(host: string): string | null {
  const h = bareHost(host);
  if (!h || h === 'localhost' || h.endsWith('.localhost')) return null;
  if (h.includes(':') || h.startsWith('[')) return null; // IPv6
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(h)) return null;
  let labels = h.split('.');
  if (labels.length < 2 || labels.some((l) => !l)) return null;
  if (labels.length >= 3 && DROPPED_FIRST_LABELS.has(labels[0])) labels = labels.slice(1);
  const rest = labels.join('.');
  if (labels.length < 2 || PUBLIC_SUFFIXES.has(rest)) return null;
  return rest;
}

/** True when the host has a label "staging" followed by a dot. */
export function isStagingHost(host: string): boolean {
  return /(^|\.)staging\./.test(bareHost(host));
}
