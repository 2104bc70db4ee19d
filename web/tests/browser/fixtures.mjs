// Inputs the checks against the real program share: a tiny synthetic speech model (the
// engine then reads ready), a WAV recording, and a finished session as the vault keeps it.
import { spawnSync } from 'node:child_process';
import { mkdtemp, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { programPath } from './program.mjs';

const modelwriter = join(dirname(programPath), 'ossler-modelwriter');

/** Writes a tiny parakeet model; answers {model, remove()}. */
export async function tinyModel(name) {
  await stat(modelwriter);
  const work = await mkdtemp(join(tmpdir(), `ossler-${name}-input-`));
  const model = join(work, 'tiny.gguf');
  const written = spawnSync(modelwriter, ['--profile', 'parakeet', '--out', model], { encoding: 'utf8' });
  if (written.status !== 0) throw new Error(`model file: ${written.stderr}`);
  return { model, remove: () => rm(work, { recursive: true, force: true }) };
}

/** 16 kHz mono 16-bit WAV of a quiet 220 Hz tone. */
export function wav(seconds) {
  const rate = 16000;
  const n = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + 2 * n);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + 2 * n, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(800 * Math.sin((2 * Math.PI * 220 * i) / rate)), 44 + 2 * i);
  return buf;
}

/** A finished session of one section with one line, as the files map of startProgram takes it. */
export function doneSession({ id, title, elapsed = 20, audio = [] }) {
  const at = `${id.slice(0, 10)}T09:00:00.000Z`;
  const sidecar = {
    id,
    title,
    createdAt: at,
    updatedAt: at,
    phase: 'done',
    elapsed,
    mode: 'room',
    lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [{ id: 's0', title: 'Opening', entries: [{ id: 1, speakerId: 'you', at: 0, text: 'Welcome', src: 'mic' }] }],
    segments: [{ from: 0, to: elapsed, sectionId: 's0', speakerId: 'you', tapped: false }],
    activity: [],
    audio,
  };
  return new Map([[id, { md: `---\ntavelle: ossler/v1\nid: ${id}\ntitle: ${title}\n---\n\n# ${title}\n\n## Opening\n`, sidecar: JSON.stringify(sidecar) }]]);
}
