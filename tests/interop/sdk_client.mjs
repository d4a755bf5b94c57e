// Drives `norl mcp --stdio` with the MCP TypeScript SDK client, as an agent
// would: connect, list the tools, call tools, initialize again with every
// protocol version the SDK knows. Arguments: the norl binary, the data
// directory, the client token. Exits non-zero on the first mismatch.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  InitializeResultSchema,
  LATEST_PROTOCOL_VERSION,
  SUPPORTED_PROTOCOL_VERSIONS,
} from '@modelcontextprotocol/sdk/types.js';

const [norl, dataDir, token] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: norl,
  args: ['mcp', '--stdio'],
  env: { NORL_MCP_TOKEN: token, NORL_MCP_DATA_DIR: dataDir },
  stderr: 'inherit',
});
const client = new Client({ name: 'norl-interop', version: '1.0.0' });

await client.connect(transport);
assert.equal(client.getServerVersion().name, 'Norl');
assert.deepEqual(client.getServerCapabilities(), { tools: {} });
assert.match(client.getInstructions(), /^Norl is the user's own AI hub/);
await client.ping();

const { tools } = await client.listTools();
const names = tools.map((tool) => tool.name);
assert.deepEqual(names.slice(0, 8), [
  'list_local_models', 'run_local_model', 'chat', 'pull_model',
  'list_my_ais', 'ask_my_ais', 'ask_compare', 'fit_check',
]);
for (const tool of tools) assert.equal(tool.inputSchema.type, 'object');

// A tool that answers, one that refuses with a sentence, and a call that
// the dispatcher refuses: all are tool results, never protocol errors.
const local = await client.callTool({ name: 'list_local_models', arguments: {} });
assert.equal(local.isError, false);
assert.deepEqual(local.structuredContent, { models: [] });
assert.deepEqual(JSON.parse(local.content[0].text), { models: [] });
const refused = await client.callTool({ name: 'chat', arguments: { message: 'Hi' } });
assert.deepEqual(refused, {
  content: [{ type: 'text', text: 'No local model is installed. Use pull_model with a catalog id first.' }],
  isError: true,
});
const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
assert.deepEqual(unknown, { content: [{ type: 'text', text: 'Unknown tool.' }], isError: true });

const served = new Set(['2025-03-26', '2025-06-18', '2025-11-25']);
assert.ok(served.has(LATEST_PROTOCOL_VERSION));
for (const version of SUPPORTED_PROTOCOL_VERSIONS) {
  const result = await client.request(
    {
      method: 'initialize',
      params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'norl-interop', version: '1.0.0' } },
    },
    InitializeResultSchema,
  );
  assert.equal(result.protocolVersion, served.has(version) ? version : '2025-06-18', version);
  assert.ok(SUPPORTED_PROTOCOL_VERSIONS.includes(result.protocolVersion));
}

await client.close();
console.log(`interop ok: ${names.length} tools, versions ${SUPPORTED_PROTOCOL_VERSIONS.join(' ')}`);
