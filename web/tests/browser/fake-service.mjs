// Starts tests/fakes/service (build/bin/fake-service): the meeting service and
// its account web app on a free loopback port. Answers {base, control(method,
// path, body), stop()}; the control API is described in the fake's control.cpp.
import { spawn } from 'node:child_process';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const program = resolve(here, '../../../build/bin/fake-service');

export async function startFakeService() {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const base = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) ok(out.slice(0, nl));
    });
    child.on('error', fail);
    child.on('exit', (code) => fail(new Error(`fake-service ended (${code})`)));
  });
  const control = async (method, path, body) => {
    const r = await fetch(base + path, { method, body: body === undefined ? undefined : JSON.stringify(body), headers: { 'content-type': 'application/json' } });
    return r.json();
  };
  const stop = () => {
    child.stdin.end();
    child.kill('SIGTERM');
  };
  return { base, control, stop };
}
