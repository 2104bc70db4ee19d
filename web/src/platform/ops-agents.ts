import type { BridgeCore } from './core';
import { query } from './http';
import type { RefineJobStatus, RefineStartRequest } from './types';

export interface JoinRequest {
  sessionId: string;
  harness: string;
  topics: string[];
  commands: string[];
  service: string;
}

/** Local agents, trusted services and transcript improvement: plain mirrors of their commands. */
/** The agent identity as the keyring tells it without asking anybody. */
export interface IdentityPeek {
  state: 'none' | 'locked' | 'ready';
  identity: string | null;
  /** The person closed a keyring question in this run: the program asks again only when told to. */
  declined: boolean;
}

/**
 * How long the page waits for the local agents' state over HTTP: a cold read probes both
 * programs, which takes up to 40 s; a read that never answers would hold every later summons poll.
 */
const STATUS_WAIT_MS = 55_000;

export function agentOps(core: BridgeCore) {
  const desktop = core.mode === 'desktop';
  const call = <T,>(cmd: string, args: Record<string, unknown> | undefined, path: string, method = 'GET', json?: unknown, timeoutMs?: number) =>
    desktop ? core.invokeOrThrow<T>(cmd, args) : core.fetchJson<T>(path, { method, json, timeoutMs });

  return {
    localAgentsStatus: <T = unknown>() => call<T>('local_agents_status', undefined, '/api/local-agents', 'GET', undefined, STATUS_WAIT_MS),
    localAgentsSettingsGet: <T = unknown>() => call<T>('local_agents_settings_get', undefined, '/api/local-agents/settings'),
    localAgentsSettingsSet: <T = unknown>(settings: unknown) =>
      call<T>('local_agents_settings_set', { settings }, '/api/local-agents/settings', 'PUT', settings),
    localAgentsServices: <T = unknown>(harness: string) =>
      call<T>('local_agents_services', { harness }, `/api/local-agents/services${query({ harness })}`),
    localAgentsCheck: <T = unknown>(harness: string) =>
      call<T>('local_agents_check', { harness }, `/api/local-agents/check${query({ harness })}`, 'POST'),
    localAgentJoin: <T = unknown>(req: JoinRequest) =>
      call<T>('local_agent_join', { ...req }, '/api/local-agents/join', 'POST', req),
    localAgentLeave: (sessionId: string) =>
      call<unknown>('local_agent_leave', { sessionId }, '/api/local-agents/leave', 'POST', { sessionId }).then(() => {}),
    localAgentRuns: <T = unknown>() => call<T>('local_agent_runs', undefined, '/api/local-agents/runs'),
    localAgentDesk: (service: string) =>
      call<unknown>('local_agent_desk', { service }, '/api/local-agents/desk', 'POST', { service }).then(() => {}),

    /** The agent identity's public key (base64url); the back end makes the identity when it has none. */
    async agentIdentity(): Promise<string> {
      const r = await call<unknown>('agent_identity', undefined, '/api/agent/identity');
      if (typeof r !== 'string' || !r) throw new Error('The Ossler gave no agent identity.');
      return r;
    },
    /**
     * What the keyring tells of the identity without asking anybody: none made yet, a locked
     * keyring, or the public key; and whether the person closed a keyring question in this run.
     */
    async agentIdentityPeek(): Promise<IdentityPeek> {
      const r = await call<{ state?: unknown; identity?: unknown; declined?: unknown }>('agent_identity', { peek: true }, '/api/agent/identity?peek=1');
      const state = r?.state === 'ready' || r?.state === 'locked' ? r.state : 'none';
      if (state === 'ready' && (typeof r.identity !== 'string' || !r.identity)) throw new Error('The Ossler gave no agent identity.');
      return { state, identity: state === 'ready' ? (r.identity as string) : null, declined: r?.declined === true };
    },
    /** The back end's signature of the bytes (base64url) with the identity's key, and that key. */
    async agentSign(bytes: string): Promise<{ identity: string; signature: string }> {
      const r = await call<{ identity?: unknown; signature?: unknown }>('agent_sign', { bytes }, '/api/agent/sign', 'POST', { bytes });
      if (typeof r?.identity !== 'string' || typeof r.signature !== 'string') throw new Error('The Ossler gave no signature.');
      return { identity: r.identity, signature: r.signature };
    },
    agentSeedForget: () => call<unknown>('agent_seed_forget', undefined, '/api/agent/identity', 'DELETE').then(() => {}),

    serviceTrust: <T = unknown>(service: string) =>
      call<T>('service_trust', { service }, `/api/service-trust${query({ service })}`),
    /** Approves a service; answers the approved origin. */
    async serviceTrustApprove(service: string): Promise<string> {
      if (desktop) return core.invokeOrThrow<string>('service_trust_approve', { service });
      const r = await core.fetchJson<{ origin?: unknown }>('/api/service-trust', { method: 'POST', json: { service } });
      return typeof r.origin === 'string' ? r.origin : '';
    },
    serviceTrustForget: (origin: string) =>
      call<unknown>('service_trust_forget', { origin }, `/api/service-trust${query({ origin })}`, 'DELETE').then(() => {}),
    serviceTrustList: () => call<string[]>('service_trust_list', undefined, '/api/service-trust/list'),
    serviceTrustAskInView: () =>
      call<unknown>('service_trust_ask_in_view', undefined, '/api/service-trust/in-view', 'POST').then(() => {}),

    /** Starts a refine job; answers its id. */
    async refineStart(req: RefineStartRequest): Promise<string> {
      if (desktop) return core.invokeOrThrow<string>('refine_start', { req });
      const r = await core.fetchJson<{ jobId?: unknown }>('/api/refine', { method: 'POST', json: req });
      return String(r.jobId ?? '');
    },
    refineStatus: (jobId: string) =>
      call<RefineJobStatus>('refine_status', { jobId }, `/api/refine/${encodeURIComponent(jobId)}`),
    refineCancel: (jobId: string) =>
      call<unknown>('refine_cancel', { jobId }, `/api/refine/${encodeURIComponent(jobId)}/cancel`, 'POST').then(() => {}),
  };
}
