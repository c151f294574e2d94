// holdingStore, which every case that holds the demo store goes through: the hold is released
// however the case's steps end. A loopback server stands in for the demo service's controls and
// records the calls.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { holdingStore } from '../lib/uploads.mjs';

let server;
let calls = [];
let releaseStatus = 200;
before(async () => {
  server = createServer((request, response) => {
    calls.push(`${request.method} ${request.url}`);
    const failed = request.url.includes('release-store') && releaseStatus !== 200;
    response.writeHead(failed ? releaseStatus : 200, { 'Content-Type': 'application/json' });
    response.end(request.url.includes('release-store') ? '{"cut":0}' : 'null');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
});
after(() => server?.close());

const stack = () => ({ serviceUrl: `http://127.0.0.1:${server.address().port}` });
const HOLD = 'POST /__demo/upload/hold-store?afterBytes=1000&skip=2';
const RELEASE = 'POST /__demo/upload/release-store';

test('holdingStore releases the store after its steps, whether they succeed or fail', async (t) => {
  const cases = [
    { name: 'the steps succeed', steps: async () => 'answer', outcome: { answer: 'answer' } },
    { name: 'the steps fail', steps: async () => assert.fail('step failed'), outcome: { error: /^step failed$/ } },
    {
      name: 'the steps fail, and so does the release',
      steps: async () => assert.fail('step failed'),
      releaseStatus: 500,
      outcome: { error: /^step failed$/ },
    },
    {
      name: 'only the release fails',
      steps: async () => 'answer',
      releaseStatus: 500,
      outcome: { error: /^\/__demo\/upload\/release-store: HTTP 500/ },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      calls = [];
      releaseStatus = c.releaseStatus ?? 200;
      const run = holdingStore(stack(), { afterBytes: 1000, skip: 2 }, c.steps);
      if ('answer' in c.outcome) assert.equal(await run, c.outcome.answer);
      else await assert.rejects(run, { message: c.outcome.error });
      assert.deepEqual(calls, [HOLD, RELEASE]);
    });
  }
});
