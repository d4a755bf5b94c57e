// The official OpenAI client against the runtime child: a chat completion, a
// streamed chat completion, a text completion, a refused request and
// embeddings of one input and of a list. Exits
// non-zero with the reason when the client cannot read an answer.
'use strict';
const assert = require('node:assert/strict');
const { createRequire } = require('node:module');

const requireInstalled = createRequire(process.env.NORL_NODE_MODULES + '/');
const OpenAI = requireInstalled('openai');

const model = process.env.NORL_MODEL;
const client = new OpenAI({
  baseURL: `http://127.0.0.1:${process.env.NORL_PORT}/v1`,
  apiKey: process.env.NORL_TOKEN,
  maxRetries: 0,
  timeout: 120000,
});

async function main() {
  const chat = await client.chat.completions.create({
    model,
    messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Hello!' }],
    max_tokens: 8,
    temperature: 0,
  });
  assert.equal(chat.object, 'chat.completion');
  assert.equal(chat.model, model);
  assert.match(chat.id, /^chatcmpl-/);
  assert.equal(chat.choices.length, 1);
  assert.equal(chat.choices[0].message.role, 'assistant');
  assert.equal(typeof chat.choices[0].message.content, 'string');
  assert.equal(chat.choices[0].finish_reason, 'length');
  assert.equal(chat.usage.completion_tokens, 8);
  assert.equal(chat.usage.total_tokens, chat.usage.prompt_tokens + chat.usage.completion_tokens);

  const stream = await client.chat.completions.create({
    model,
    messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Hello!' }],
    max_tokens: 8,
    temperature: 0,
    stream: true,
    stream_options: { include_usage: true },
  });
  let streamed = '';
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    if (chunk.usage) usage = chunk.usage;
    for (const choice of chunk.choices) {
      streamed += choice.delta.content ?? '';
      finish = choice.finish_reason ?? finish;
    }
  }
  assert.equal(streamed, chat.choices[0].message.content);
  assert.equal(finish, 'length');
  assert.deepEqual(usage, chat.usage);

  const text = await client.completions.create({ model, prompt: 'Once upon a time', max_tokens: 5, temperature: 0 });
  assert.equal(text.object, 'text_completion');
  assert.match(text.id, /^cmpl-/);
  assert.equal(typeof text.choices[0].text, 'string');
  assert.equal(text.usage.completion_tokens, 5);

  await assert.rejects(
    client.chat.completions.create({ model: 'another-model', messages: [{ role: 'user', content: 'hi' }] }),
    (error) => {
      assert.ok(error instanceof OpenAI.NotFoundError, String(error));
      assert.equal(error.status, 404);
      assert.equal(error.code, 'model_not_found');
      assert.equal(error.type, 'invalid_request_error');
      assert.equal(error.error.message, `This server runs ${model}, not another-model. Use model "${model}".`);
      return true;
    },
  );
  const embeddingModel = 'qm-file-search-embedding';
  const one = await client.embeddings.create({ model: embeddingModel, input: 'A lighthouse.', encoding_format: 'float' });
  assert.equal(one.object, 'list');
  assert.equal(one.model, embeddingModel);
  assert.equal(one.data.length, 1);
  assert.equal(one.data[0].object, 'embedding');
  assert.equal(one.data[0].index, 0);
  assert.ok(one.data[0].embedding.length > 0);
  const length = Math.hypot(...one.data[0].embedding);
  assert.ok(Math.abs(length - 1) < 1e-5, `vector length ${length}`);

  const list = await client.embeddings.create({
    model: embeddingModel,
    input: ['A lighthouse.', 'A market at dawn.'],
    encoding_format: 'float',
  });
  assert.deepEqual(list.data.map((item) => item.index), [0, 1]);
  assert.deepEqual(list.data[0].embedding, one.data[0].embedding);
  assert.equal(list.usage.prompt_tokens, 0);

  console.log('openai client: all answers read');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
