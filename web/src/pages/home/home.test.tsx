import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { AppContext, type AppServices } from '../../app/context';
import type { SpeechModelState } from '../../app/controller';
import { AppNavigation } from '../../app/navigation';
import { FakeController } from '../../app/testing/fakeController';
import type { PlatformBridge } from '../../platform/bridge';
import { Store } from '../../platform/store';
import type { MachineProfile } from '../../platform/types';
import { AttachDoor, StartDoor } from './Doors';
import { SetupCard } from './SetupCard';

function withApp(node: React.ReactNode, c: FakeController, model: SpeechModelState = { status: null, error: null }, machine: MachineProfile | null = null) {
  const modelStore = new Store(model);
  const machineStore = new Store(machine);
  const s = {
    bridge: { openUrl: async () => {} } as unknown as PlatformBridge,
    controller: c,
    navigation: new AppNavigation(c, null, '#/'),
    speechModel: { get: modelStore.get, subscribe: modelStore.subscribe, download: async () => {}, refresh: async () => {} },
    machine: { get: machineStore.get, subscribe: machineStore.subscribe, refresh: async () => {} },
    updates: null as never,
    pluginDownload: new Store(null),
    parts: {},
  } as AppServices;
  return render(<AppContext.Provider value={s}>{node}</AppContext.Provider>);
}

afterEach(cleanup);

describe('setup card', () => {
  const notReady = { engine: { ready: false, hint: 'No model.' } };
  const running = { status: { installed: false, engineModel: null, bytes: 2_000_000_000, download: { running: true, received: 500_000_000, total: 2_000_000_000 } }, error: null };
  const offer = { status: { installed: false, engineModel: null, download: { running: false } }, error: null };
  const failed = { status: { installed: false, engineModel: null, download: { running: false, error: 'Disk full.' } }, error: null };
  const cases: Array<{ name: string; facts: Parameters<FakeController['patch']>[0]; model?: SpeechModelState; machine?: MachineProfile; shows: string[]; hides: string[] }> = [
    { name: 'hidden while readiness is unknown', facts: { engine: null }, shows: [], hides: ['Get the speech model'] },
    { name: 'hidden when the engine is ready', facts: { engine: { ready: true } }, shows: [], hides: ['Get the speech model'] },
    { name: 'checking the model', facts: notReady, shows: ['Get the speech model', 'The model is 751 MB.', 'The Ossler checks the speech model.'], hides: ['Download (751 MB)'] },
    { name: 'a download runs', facts: notReady, model: running, shows: ['500 MB of 2000 MB', 'The model is 2.0 GB.'], hides: ['Download (2.0 GB)'] },
    { name: 'an offer', facts: notReady, model: offer, shows: ['Download (751 MB)', 'See all models'], hides: [] },
    { name: 'a failed download', facts: notReady, model: failed, shows: ['The download stopped: Disk full.', 'Try again'], hides: [] },
    {
      name: 'a machine that should record first',
      facts: notReady,
      model: offer,
      machine: { live: 'record_first', liveReason: 'disk', freeDiskBytes: 300_000_000, liveNeedsBytes: 800_000_000, chip: 'x86-64', ramGb: 8 },
      shows: ['This computer has 300 MB free, and live transcription needs 867 MB. Record now, and transcribe after the meeting.'],
      hides: ['Download (751 MB)'],
    },
    {
      name: 'too little memory',
      facts: notReady,
      model: offer,
      machine: { live: 'record_first', liveReason: 'memory', chip: 'x86-64', ramGb: 4 },
      shows: ['This computer has too little memory for live transcription. Record now, and transcribe after the meeting.'],
      hides: ['Download (751 MB)'],
    },
    { name: 'the engine runs another model file', facts: notReady, model: { status: { installed: false, engineModel: '/m/x.gguf', download: { running: false } }, error: null }, shows: ['Get the speech model'], hides: ['Download (751 MB)', 'The Ossler checks the speech model.'] },
  ];
  it.each(cases)('$name', ({ facts, model, machine, shows, hides }) => {
    const c = new FakeController();
    c.patch(facts);
    const { container } = withApp(<SetupCard onModels={() => {}} />, c, model, machine ?? null);
    const text = container.textContent ?? '';
    for (const s of shows) expect(text).toContain(s);
    for (const h of hides) expect(text).not.toContain(h);
  });
});

describe('doors', () => {
  it('a live meeting: return to it, and end it before attaching', () => {
    const c = new FakeController();
    c.patch({ phase: 'live', active: true, title: 'Retro' });
    withApp(
      <>
        <StartDoor onNew={() => {}} onReturn={() => {}} />
        <AttachDoor />
      </>,
      c,
    );
    expect(screen.getByText('Return to the meeting')).toBeTruthy();
    expect(screen.getByText('End the meeting “Retro” before you start another meeting.')).toBeTruthy();
    expect(screen.getByText('End the meeting “Retro” before you attach to another meeting.')).toBeTruthy();
  });

  it('an attach waiting for admission offers Cancel with its reason', () => {
    const c = new FakeController();
    c.patch({ active: true, attach: { phase: 'pending', reason: null } });
    withApp(<AttachDoor />, c);
    expect(screen.getByText('The host or a moderator decides on the Ossler request.')).toBeTruthy();
    screen.getByText('Cancel').click();
    expect(c.calls).toContain('detach true');
  });

  it('attaching needs a link and a ready engine', () => {
    const c = new FakeController();
    c.patch({ engine: { ready: false }, tavelleMeeting: { sessionId: 'm1', roomOrigin: 'https://meet.x', title: 'Weekly' } });
    withApp(<AttachDoor />, c);
    expect(screen.getByText('You are in the meeting “Weekly” now.')).toBeTruthy();
    expect((screen.getByText('Attach to this meeting') as HTMLButtonElement).disabled).toBe(true);
    const attach = screen.getByText('Attach') as HTMLButtonElement;
    expect(attach.disabled).toBe(true);
    expect(attach.title).toBe('The speech engine must be ready');
  });
});
