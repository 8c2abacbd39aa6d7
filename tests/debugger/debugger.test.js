// Drives Velmora's debug adapter with the Debug Adapter Protocol's own test client: launch
// sessions through the console (`velmora --debug 0 --debug-wait script.lua`) and attach sessions
// to a Java application (DebugHost) that listens on a free loopback port.
//
// Environment: VELMORA_JAR (the jar), VELMORA_TESTS_JAR (the test classes, for DebugHost),
// VELMORA_LIBRARY (the native library), VELMORA_INTERPRETER ("luajit" on the LuaJIT build).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const LUA = path.join(__dirname, 'lua');
const JAR = process.env.VELMORA_JAR;
const TESTS_JAR = process.env.VELMORA_TESTS_JAR;
const LIBRARY = process.env.VELMORA_LIBRARY;
const LUAJIT = process.env.VELMORA_INTERPRETER === 'luajit';
// Each wait for the program or the client is bounded; a test that reaches one fails.
const WAIT = 30000;

const JVM = ['-Xcheck:jni', `-Dvelmora.library.path=${LIBRARY}`];
// Programs of the running test, ended when it ends whatever happened.
const running = new Set();
test.afterEach(() => {
  for (const child of running) child.kill('SIGKILL');
  running.clear();
});
const JNI_WARNING = /WARNING in native method|FATAL ERROR in native method|JNI call made/;

function script(name) {
  return path.join(LUA, name);
}

/** Starts a Java program that prints the debugger's port; gives it with the client connected. */
async function startProgram(args, portPattern, stream) {
  const child = spawn('java', [...JVM, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const program = { child, stdout: '', stderr: '' };
  program.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no port from the program')), WAIT);
    const look = () => {
      const found = portPattern.exec(program[stream]);
      if (found) {
        clearTimeout(timer);
        resolve(Number(found[1]));
      }
    };
    child.stdout.on('data', (data) => { program.stdout += data; look(); });
    child.stderr.on('data', (data) => { program.stderr += data; if (process.env.VELMORA_DEBUG_TRACE) process.stderr.write(data); look(); });
    child.on('exit', () => reject(new Error(`the program ended: ${program.stderr}`)));
  });
  const client = new DebugClient('node', 'unused', 'velmora');
  client.defaultTimeout = WAIT;
  await client.start(port);
  if (process.env.VELMORA_DEBUG_TRACE) {
    for (const name of ['stopped', 'output', 'terminated', 'exited', 'continued']) {
      client.on(name, (event) => console.log('event', JSON.stringify(event.body)));
    }
  }
  program.client = client;
  return program;
}

function launchConsole(name) {
  return startProgram(['-jar', JAR, '--debug', '0', '--debug-wait', script(name)],
    /listening on 127\.0\.0\.1:(\d+)/, 'stderr');
}

function startHost(name, ...options) {
  return startProgram(['-cp', `${JAR}:${TESTS_JAR}`, 'org.tarnwickgroup.velmora.debug.DebugHost',
    script(name), ...options], /^port (\d+)$/m, 'stdout');
}

async function finish(program, expectedCode) {
  let timer;
  const code = await Promise.race([program.exited,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('the program did not end')), WAIT); })])
    .finally(() => clearTimeout(timer));
  // The server closes the connection when the session ends; stop() would wait for nothing.
  program.client.stop().catch(() => {});
  assert.doesNotMatch(program.stdout + program.stderr, JNI_WARNING);
  if (expectedCode !== undefined) assert.strictEqual(code, expectedCode, program.stderr);
}

/** Sends the request and waits for the stop that it causes. */
async function stopAfter(client, request) {
  const [stopped] = await Promise.all([client.waitForEvent('stopped'), request()]);
  return stopped.body;
}

async function topFrame(client, threadId) {
  const trace = await client.stackTraceRequest({ threadId });
  return { frame: trace.body.stackFrames[0], frames: trace.body.stackFrames };
}

async function variablesOf(client, reference) {
  const response = await client.variablesRequest({ variablesReference: reference });
  return Object.fromEntries(response.body.variables.map((v) => [v.name, v]));
}

async function evaluate(client, expression, frameId) {
  return (await client.evaluateRequest({ expression, frameId, context: 'watch' })).body;
}

/** Starts a session: initialize, the launch or attach request, breakpoints, configurationDone. */
async function configure(client, kind, breakpoints, exceptionFilters) {
  await client.initializeRequest({ adapterID: 'velmora', linesStartAt1: true, columnsStartAt1: true });
  await (kind === 'launch' ? client.launchRequest({}) : client.attachRequest({}));
  for (const [file, lines] of Object.entries(breakpoints)) {
    const response = await client.setBreakpointsRequest({ source: { path: script(file) }, breakpoints: lines });
    assert.ok(response.body.breakpoints.every((b) => b.verified));
  }
  await client.setExceptionBreakpointsRequest({ filters: exceptionFilters || [] });
}

test('launch: conditional and hit-count breakpoints, evaluate, setVariable, log points, exception breakpoints', async () => {
  const program = await launchConsole('breakpoints.lua');
  const { client } = program;
  const outputs = [];
  client.on('output', (event) => outputs.push(event.body.output));
  await configure(client, 'launch', { 'breakpoints.lua': [{ line: 3, hitCondition: '==3' }] }, ['all']);
  let stop = await stopAfter(client, () => client.configurationDoneRequest());
  assert.strictEqual(stop.reason, 'breakpoint');
  let { frame } = await topFrame(client, stop.threadId);
  assert.strictEqual(frame.line, 3);
  assert.strictEqual(frame.source.path, script('breakpoints.lua'));
  assert.strictEqual((await evaluate(client, 'i', frame.id)).result, '3');

  await client.setBreakpointsRequest({ source: { path: script('breakpoints.lua') }, breakpoints: [{ line: 3, condition: 'i == 7' }] });
  stop = await stopAfter(client, () => client.continueRequest({ threadId: stop.threadId }));
  ({ frame } = await topFrame(client, stop.threadId));
  assert.strictEqual((await evaluate(client, 'i', frame.id)).result, '7');
  assert.strictEqual((await evaluate(client, 'sum', frame.id)).result, '21');
  const scopes = (await client.scopesRequest({ frameId: frame.id })).body.scopes;
  const locals = scopes.find((s) => s.name === 'Locals').variablesReference;
  const set = await client.setVariableRequest({ variablesReference: locals, name: 'sum', value: '0' });
  assert.strictEqual(set.body.value, '0');
  // An assignment in an evaluation reaches the local too.
  await evaluate(client, 'sum = sum + 0', frame.id);
  assert.strictEqual((await variablesOf(client, locals)).sum.value, '0');

  await client.setBreakpointsRequest({ source: { path: script('breakpoints.lua') }, breakpoints: [{ line: 5, logMessage: 'sum is {sum}' }] });
  stop = await stopAfter(client, () => client.continueRequest({ threadId: stop.threadId }));
  assert.strictEqual(stop.reason, 'exception');
  assert.match(stop.description, /caught one/);
  assert.ok(outputs.includes('sum is 34\n'), outputs.join(''));
  assert.ok(outputs.includes('sum 34\n'), 'print reaches the client');

  stop = await stopAfter(client, () => client.continueRequest({ threadId: stop.threadId }));
  assert.strictEqual(stop.reason, 'exception');
  assert.match(stop.description, /the end/);
  const { frames } = await topFrame(client, stop.threadId);
  assert.ok(frames.some((f) => f.line === 8 && f.source && f.source.path === script('breakpoints.lua')), JSON.stringify(frames));

  const exited = client.waitForEvent('exited');
  await Promise.all([client.waitForEvent('terminated'), client.continueRequest({ threadId: stop.threadId })]);
  assert.strictEqual((await exited).body.exitCode, 1);
  await finish(program, 1);
});

test('attach: step in, out and over across a Lua->Java->Lua call; variables of a table and a Java object', async () => {
  const program = await startHost('steps.lua');
  const { client } = program;
  await configure(client, 'attach', { 'steps.lua': [{ line: 8 }] });
  let stop = await stopAfter(client, () => client.configurationDoneRequest());
  let { frame } = await topFrame(client, stop.threadId);
  assert.strictEqual(frame.line, 8);
  assert.strictEqual(frame.name, 'outer');

  const scopes = (await client.scopesRequest({ frameId: frame.id })).body.scopes;
  const locals = await variablesOf(client, scopes.find((s) => s.name === 'Locals').variablesReference);
  assert.strictEqual(locals.n.value, '1');
  const table = await variablesOf(client, locals.t.variablesReference);
  assert.strictEqual(table.n.value, '1');
  const list = await client.variablesRequest({ variablesReference: table.list.variablesReference, filter: 'indexed', start: 1, count: 2 });
  assert.deepStrictEqual(list.body.variables.map((v) => [v.name, v.value]), [['[2]', '2'], ['[3]', '3']]);
  const globals = await variablesOf(client, scopes.find((s) => s.name === 'Globals').variablesReference);
  assert.match(globals.host.type, /DebugHost\$Counter/);
  const host = await variablesOf(client, globals.host.variablesReference);
  assert.strictEqual(host.count.value, '7');
  assert.strictEqual(host.name.value, '"counter"');
  const items = await variablesOf(client, host.items.variablesReference);
  assert.strictEqual(items['[1]'].value, '"a"');
  const numbers = await variablesOf(client, host.numbers.variablesReference);
  assert.strictEqual(numbers['[3]'].value, '6');
  const javaTable = await variablesOf(client, host.table.variablesReference);
  assert.strictEqual(javaTable['[k]'].value, '1');
  assert.strictEqual((await evaluate(client, 'host:inc(0) + #t.list', frame.id)).result, '10');
  if (!LUAJIT) {
    // The budget ends a watch that would never end (LuaJIT runs no hook inside a hook).
    const endless = await client.evaluateRequest({ expression: '(function() while true do end end)()', frameId: frame.id })
      .then(() => null, (error) => error);
    assert.match(String(endless && endless.message), /budget/);
  }

  stop = await stopAfter(client, () => client.stepInRequest({ threadId: stop.threadId }));
  let frames;
  ({ frame, frames } = await topFrame(client, stop.threadId));
  // Called from Java, the function has no name that Lua could tell.
  assert.match(frame.name, /steps\.lua:2/);
  assert.strictEqual(frame.line, 3);
  const javaFrames = frames.filter((f) => f.presentationHint === 'label');
  assert.ok(javaFrames.some((f) => /DebugHost\$Counter\.callBack/.test(f.name)), JSON.stringify(frames));
  const outerAt = frames.findIndex((f) => f.name === 'outer');
  const callBackAt = frames.findIndex((f) => /callBack/.test(f.name));
  assert.ok(callBackAt > 0 && callBackAt < outerAt, 'the Java frames stand between inner and outer');

  stop = await stopAfter(client, () => client.stepOutRequest({ threadId: stop.threadId }));
  ({ frame } = await topFrame(client, stop.threadId));
  assert.strictEqual(frame.name, 'outer');
  assert.strictEqual(frame.line, 9);

  stop = await stopAfter(client, () => client.continueRequest({ threadId: stop.threadId }));
  ({ frame } = await topFrame(client, stop.threadId));
  assert.strictEqual(frame.line, 8, 'the second round stops at the breakpoint again');
  stop = await stopAfter(client, () => client.nextRequest({ threadId: stop.threadId }));
  ({ frame } = await topFrame(client, stop.threadId));
  if (LUAJIT) {
    // LuaJIT 2.1.0-beta3 reports no line event for the line after a call through Java that
    // an earlier step went into; the step ends in the caller.
    assert.ok(frame.name === 'outer' ? frame.line === 9 : frame.name === 'main chunk',
      JSON.stringify(frame));
  } else {
    assert.strictEqual(frame.name, 'outer', 'next steps over the call through Java');
    assert.strictEqual(frame.line, 9);
  }

  // Disconnecting lets the stopped thread go on.
  await client.disconnectRequest({});
  await finish(program, 0);
  assert.match(program.stdout, /round 2 7/);
  assert.match(program.stdout, /steps done 1/);
});

test('launch: pause of an endless loop, then terminate', async () => {
  const program = await launchConsole('loop.lua');
  const { client } = program;
  await configure(client, 'launch', {});
  await Promise.all([client.assertOutput('stdout', 'looping'), client.configurationDoneRequest()]);
  const threads = (await client.threadsRequest()).body.threads;
  assert.strictEqual(threads.length, 1);
  const stop = await stopAfter(client, () => client.pauseRequest({ threadId: threads[0].id }));
  assert.strictEqual(stop.reason, 'pause');
  const { frame } = await topFrame(client, stop.threadId);
  assert.ok(frame.line >= 3 && frame.line <= 5, `stopped in the loop, line ${frame.line}`);
  assert.strictEqual((await evaluate(client, 'n > 0', frame.id)).result, 'true');
  await client.disconnectRequest({ terminateDebuggee: true });
  await finish(program, 1);
  assert.match(program.stderr, /terminated by the debugger/);
});

test('attach: two Java threads on one state; the second waits for the stopped state', async () => {
  const program = await startHost('threads.lua', '2');
  const { client } = program;
  await configure(client, 'attach', { 'threads.lua': [{ line: 2 }] });
  const first = await stopAfter(client, () => client.configurationDoneRequest());
  let threads = [];
  for (let tries = 0; tries < 100 && threads.length < 2; tries++) {
    threads = (await client.threadsRequest()).body.threads;
    if (threads.length < 2) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.strictEqual(threads.length, 2, JSON.stringify(threads));
  assert.ok(threads.some((t) => t.id === first.threadId && /stopped/.test(t.name)));
  assert.ok(threads.some((t) => t.id !== first.threadId && /waiting for the state/.test(t.name)), JSON.stringify(threads));
  const second = await stopAfter(client, () => client.continueRequest({ threadId: first.threadId }));
  assert.notStrictEqual(second.threadId, first.threadId);
  const { frame } = await topFrame(client, second.threadId);
  const worker = (await evaluate(client, 'worker', frame.id)).result;
  assert.ok(worker === '1' || worker === '2');
  await client.disconnectRequest({});
  await finish(program, 0);
  assert.match(program.stdout, /worker 1 x 10/);
  assert.match(program.stdout, /worker 2 x 20/);
});

test('attach: disconnect while stopped, and the script goes on', async () => {
  const program = await startHost('going.lua');
  const { client } = program;
  await configure(client, 'attach', { 'going.lua': [{ line: 2 }] });
  const stop = await stopAfter(client, () => client.configurationDoneRequest());
  assert.strictEqual(stop.reason, 'breakpoint');
  await client.disconnectRequest({ terminateDebuggee: false });
  await finish(program, 0);
  // Lua's print and Java's output are buffered apart in the host: each in its own order.
  assert.match(program.stdout, /step 1\nstep 2\nstep 3\nfinished\n/, program.stdout);
  assert.match(program.stdout, /host done/);
});

test('attach: a sandbox shows Java objects only as its policy lets scripts use them', async () => {
  const program = await startHost('going.lua', '1', 'sandbox');
  const { client } = program;
  await configure(client, 'attach', { 'going.lua': [{ line: 2 }] });
  const stop = await stopAfter(client, () => client.configurationDoneRequest());
  const { frame } = await topFrame(client, stop.threadId);
  const scopes = (await client.scopesRequest({ frameId: frame.id })).body.scopes;
  const globals = await variablesOf(client, scopes.find((s) => s.name === 'Globals').variablesReference);
  const host = await variablesOf(client, globals.host.variablesReference);
  assert.strictEqual(host.count.value, '7');
  assert.match(host.items.value, /denied/);
  assert.strictEqual(host.items.variablesReference, 0);
  await client.disconnectRequest({});
  await finish(program, 0);
});
