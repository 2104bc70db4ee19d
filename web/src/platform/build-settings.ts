/**
 * Built-in service addresses. They are build settings: set the VITE_OSSLER_*
 * variables when building for a real deployment; the defaults name no live host.
 */
const env = import.meta.env as Record<string, string | undefined>;

export const BUILT_IN = {
  accountPages: env.VITE_OSSLER_ACCOUNT_URL ?? 'https://app.tavelle.example',
  rooms: env.VITE_OSSLER_ROOMS_URL ?? 'https://meet.tavelle.example',
  service: env.VITE_OSSLER_SERVICE_URL ?? 'https://api.tavelle.example',
  sync: env.VITE_OSSLER_SYNC_URL ?? 'wss://sync.tavelle.example',
  /** The service's public home page, linked from home. */
  publicHome: env.VITE_OSSLER_PUBLIC_HOME_URL ?? 'https://tavelle.example',
  /** The publisher label of the meeting-agent manifest, formed from the application identifier. */
  publisher: env.VITE_OSSLER_PUBLISHER ?? 'com.tavelle.ossler',
  /** The names of the service's two built-in agents, comma-separated. */
  serviceAgents: env.VITE_OSSLER_SERVICE_AGENTS ?? 'Tavi,Scribe',
} as const;
