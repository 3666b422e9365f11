// tovrin-mcp driven by clients that the protocol's makers publish: the
// TypeScript SDK's client over stdio, and the inspector's command-line mode.
// Every answer is held against tovrin-ek's own output of the same command.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { createRequire } = require('node:module');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const mcpBin = process.env.TOVRIN_MCP_BIN;
const ekBin = process.env.TOVRIN_EK_BIN;
const schemaDir = process.env.TOVRIN_SCHEMA_DIR;
const clients = process.env.TOVRIN_MCP_CLIENTS;  // where tests/mcp/install-clients put them
const load = createRequire(path.join(clients, 'package.json'));
const { Client } = load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = load('@modelcontextprotocol/sdk/client/stdio.js');
const { LATEST_PROTOCOL_VERSION, SUPPORTED_PROTOCOL_VERSIONS, McpError } = load('@modelcontextprotocol/sdk/types.js');
const Ajv2020 = load('ajv/dist/2020').default;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tovrin-mcp-test-'));
test.after(() => fs.rmSync(home, { recursive: true, force: true }));
const environment = {
  PATH: '/usr/bin:/bin',
  HOME: home,
  TZ: 'Europe/Berlin',
  TOVRIN_EK_STORE: path.join(home, 'store'),
};

// tovrin-ek run directly, as a script would.
function direct(command, options = {}) {
  const argv = [command];
  for (const [key, value] of Object.entries(options)) argv.push('--' + key, value);
  const run = spawnSync(ekBin, argv, { env: environment, encoding: 'utf8' });
  return { out: run.stdout, err: run.stderr, status: run.status };
}

async function connect() {
  const transport = new StdioClientTransport({ command: mcpBin, args: [], env: environment, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'tovrin-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

function childrenOf(pid) {
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((entry) => {
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
    } catch {
      return false;
    }
  });
}

function residentKilobytes(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('the SDK client: initialize, tools, every call against tovrin-ek, bad arguments, cancelling, 1,000 calls', async (t) => {
  const { client, transport, stderr } = await connect();
  t.after(() => client.close());

  await t.test('initialize names the server and its tools capability', () => {
    assert.equal(client.getServerVersion().name, 'tovrin-mcp');
    assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
  });

  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));

  await t.test('one tool for each command word of tovrin-ek, its schemas valid 2020-12 and the output ones those of schema/', () => {
    // The command words as tovrin-ek's usage message lists them.
    const words = spawnSync(ekBin, [], { env: environment, encoding: 'utf8' }).stderr.match(/<(.*)>/)[1].split('|');
    assert.deepEqual(tools.map((tool) => tool.name).sort(), words);
    const ajv = new Ajv2020({ strict: true, allErrors: true });
    for (const tool of tools) {
      assert.ok(tool.title && tool.description.length > 80, tool.name);
      assert.equal(typeof tool.annotations.readOnlyHint, 'boolean');
      ajv.compile(tool.inputSchema);
      ajv.compile(tool.outputSchema);
      const file = JSON.parse(fs.readFileSync(path.join(schemaDir, tool.name + '.schema.json'), 'utf8'));
      if (file.type === 'array') {
        const key = tool.name.replaceAll('-', '_');
        const { $schema, ...list } = file;
        assert.deepEqual(tool.outputSchema.properties[key], list);
        assert.deepEqual(tool.outputSchema.required, [key]);
      } else {
        assert.deepEqual(tool.outputSchema, file);
      }
      for (const [name, property] of Object.entries(tool.inputSchema.properties)) {
        assert.equal(property.type, 'string', `${tool.name} ${name}`);
      }
    }
    const writes = tools.filter((tool) => !tool.annotations.readOnlyHint).map((tool) => tool.name).sort();
    assert.deepEqual(writes, ['add-event', 'add-reminder', 'complete-reminder', 'ensure-list']);
    assert.equal(byName['complete-reminder'].annotations.destructiveHint, true);
    assert.equal(byName['add-event'].annotations.idempotentHint, false);
    assert.equal(byName['ensure-list'].annotations.idempotentHint, true);
    assert.deepEqual(byName.events.inputSchema.required, ['start', 'end']);
  });

  // A call through the server and the same command run directly give the
  // same answer: the text byte for byte, the structured content parsed.
  async function same(name, args, structuredKey) {
    const result = await client.callTool({ name, arguments: args });
    const run = direct(name, args);
    assert.equal(run.status, 0, run.err);
    assert.equal(result.isError, false);
    assert.equal(result.content[0].text, run.out);
    const answer = JSON.parse(run.out);
    assert.deepEqual(result.structuredContent, structuredKey ? { [structuredKey]: answer } : answer);
    return result.structuredContent;
  }

  await t.test('every tool answers as its command does', async () => {
    const { calendars } = await same('calendars', {}, 'calendars');
    const writable = calendars.find((calendar) => calendar.writable);
    assert.ok(writable);
    await same('ensure-list', { list: 'Groceries' });
    await same('reminder-lists', {}, 'reminder_lists');

    const added = await client.callTool({ name: 'add-reminder', arguments: { list: 'Groceries', title: 'Milk  "2 l"', notes: 'a\nb', due: '2025-03-02' } });
    assert.deepEqual(Object.keys(added.structuredContent).sort(), ['id', 'list', 'title']);
    assert.equal(added.structuredContent.title, 'Milk  "2 l"');
    const { reminders } = await same('reminders', { list: 'Groceries' }, 'reminders');
    assert.deepEqual(reminders.map((reminder) => reminder.id), [added.structuredContent.id]);
    assert.equal(reminders[0].due, '2025-03-02');

    const completed = await client.callTool({ name: 'complete-reminder', arguments: { id: added.structuredContent.id } });
    assert.deepEqual(completed.structuredContent, JSON.parse(direct('complete-reminder', { id: added.structuredContent.id }).out));
    const today = new Date().toISOString().slice(0, 10);
    const tomorrow = new Date(Date.now() + 86400000).toISOString().slice(0, 10);
    await same('completed', { list: 'Groceries', start: '2000-01-01', end: '2100-01-01' }, 'completed');

    const event = { calendar: writable.title, title: 'Dentist', start: '2025-03-01T09:30:00+01:00', end: '2025-03-01T10:00:00+01:00', location: 'Main St', notes: 'ünïcödé' };
    const receipt = await client.callTool({ name: 'add-event', arguments: event });
    assert.equal(receipt.isError, false);
    assert.deepEqual({ ...receipt.structuredContent, event_id: '' }, { calendar: writable.title, title: 'Dentist', event_id: '' });
    const { events } = await same('events', { start: '2025-03-01', end: '2025-03-02', settle: '0' }, 'events');
    assert.deepEqual(events.map((e) => [e.event_id, e.start]), [[receipt.structuredContent.event_id, '2025-03-01T08:30:00Z']]);
    await same('events', { start: today, end: tomorrow, settle: '0' }, 'events');
  });

  await t.test('bad arguments: the command\'s own message, or the server\'s for what no command line carries', async () => {
    const cases = [
      ['events', { start: '2025-03-01', settle: '0' }, direct('events', { start: '2025-03-01' }).err.trimEnd()],
      ['events', { start: 'tomorrow', end: '2025-03-02', settle: '0' }, "tovrin-ek: cannot parse date 'tomorrow'"],
      ['reminders', { list: 'groceries' }, "tovrin-ek: no Reminders list named 'groceries'"],
      ['events', { start: '2025-03-01', end: '2025-03-02', settle: 0 }, "tovrin-mcp: the argument 'settle' must be a string, not a number"],
      ['add-event', { calendar: 'Calendar', title: 'x', start: '2025-03-01', end: '2025-03-01', 'all-day': true }, "tovrin-mcp: the argument 'all-day' must be a string, not a boolean"],
      ['calendars', { list: 'Groceries' }, "tovrin-mcp: calendars takes no argument 'list'"],
      ['add-reminder', { list: 'Groceries', title: '--list' }, "tovrin-mcp: the argument 'title' cannot be '--list', which add-reminder would read as the key of an option"],
      ['add-reminder', { list: 'Groceries', title: 'a\u0000b' }, "tovrin-mcp: the argument 'title' cannot hold the character U+0000"],
    ];
    for (const [name, args, message] of cases) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      assert.deepEqual(result.content, [{ type: 'text', text: message }]);
    }
    await assert.rejects(client.callTool({ name: 'agenda', arguments: {} }), (error) => error instanceof McpError && error.code === -32602);
    // Nothing was added by the refused calls.
    assert.equal(JSON.parse(direct('reminders', { list: 'Groceries' }).out).length, 0);
  });

  await t.test('calls overlap, and a cancelled call\'s run is stopped', async () => {
    const pid = transport.pid;
    const controller = new AbortController();
    const slow = client.callTool({ name: 'events', arguments: { start: '2025-03-01', end: '2025-03-02', settle: '60' } }, undefined, { signal: controller.signal });
    while (childrenOf(pid).length === 0) await wait(20);
    // Another call is answered while the first one's run still waits.
    await same('calendars', {}, 'calendars');
    assert.equal(childrenOf(pid).length, 1);
    controller.abort('no longer wanted');
    await assert.rejects(slow);
    for (let tries = 0; childrenOf(pid).length > 0; ++tries) {
      assert.ok(tries < 500, 'the cancelled run is still there');
      await wait(20);
    }
    await client.ping();
  });

  await t.test('1,000 calls on one server, its memory not growing', async () => {
    const pid = transport.pid;
    let before = 0;
    for (let i = 1; i <= 1000; ++i) {
      const result = await client.callTool({ name: 'events', arguments: { start: '2025-03-01', end: '2025-03-02', settle: '0' } });
      assert.equal(result.structuredContent.events.length, 1);
      if (i === 100) before = residentKilobytes(pid);
    }
    const after = residentKilobytes(pid);
    t.diagnostic(`resident memory after 100 calls ${before} kB, after 1000 calls ${after} kB`);
    assert.ok(after - before < 256, `grew from ${before} kB to ${after} kB`);
  });

  await client.close();
  assert.equal(stderr(), '');
});

test('the server speaks the three newest revisions that the SDK knows, and offers the newest for any other', () => {
  const versions = [...SUPPORTED_PROTOCOL_VERSIONS.slice(0, 3), '2024-11-05', '1999-01-01'];
  const input = versions.map((version, i) => JSON.stringify({
    jsonrpc: '2.0', id: i, method: 'initialize',
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 't', version: '1' } },
  })).join('\n') + '\n';
  const out = execFileSync(mcpBin, [], { input, env: environment, encoding: 'utf8' });
  const agreed = out.trimEnd().split('\n').map((line) => JSON.parse(line).result.protocolVersion);
  assert.equal(SUPPORTED_PROTOCOL_VERSIONS[0], LATEST_PROTOCOL_VERSION);
  assert.deepEqual(agreed, [...versions.slice(0, 3), LATEST_PROTOCOL_VERSION, LATEST_PROTOCOL_VERSION]);
});

test('the inspector\'s command-line mode lists the tools and calls one', () => {
  const inspector = path.join(clients, 'node_modules', '@modelcontextprotocol', 'inspector-cli', 'build', 'cli.js');
  const settings = Object.entries(environment).flatMap(([key, value]) => ['-e', `${key}=${value}`]);
  // It finds its own package.json by a path that it checks from the working
  // folder but loads from its own: they agree one folder below the install.
  const cwd = path.join(clients, 'node_modules');
  const run = (...args) => JSON.parse(execFileSync(process.execPath, [inspector, '--cli', ...settings, mcpBin, ...args], { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  const listed = run('--method', 'tools/list');
  assert.equal(listed.tools.length, 9);
  const called = run('--method', 'tools/call', '--tool-name', 'reminder-lists');
  assert.equal(called.isError, false);
  assert.deepEqual(called.structuredContent, { reminder_lists: JSON.parse(direct('reminder-lists').out) });
});
