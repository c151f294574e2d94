// The harness's event stream (`GET /events`, server-sent events) read from the test: every event
// since the stream opened, kept in order, and waits for the one a test expects.
import { waitFor } from './stack.mjs';

export class EventStream {
  #controller = new AbortController();
  /** Every event received so far: `{ name, payload }` in order of arrival. */
  events = [];

  /** Opens the stream; answers once the harness has accepted it. */
  static async open(harness) {
    const stream = new EventStream();
    const response = await fetch(harness.url('/events'), { signal: stream.#controller.signal });
    if (!response.ok) throw new Error(`/events: HTTP ${response.status}`);
    stream.#read(response.body).catch(() => {});
    return stream;
  }

  async #read(body) {
    const decoder = new TextDecoder();
    let buffer = '';
    for await (const chunk of body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let name = 'message';
        const data = [];
        for (const line of block.split('\n')) {
          if (line.startsWith('event:')) name = line.slice(6).trim();
          else if (line.startsWith('data:')) data.push(line.slice(5).trimStart());
        }
        if (data.length) this.events.push({ name, payload: JSON.parse(data.join('\n')) });
      }
    }
  }

  /** Payloads of the events named `name` received so far. */
  named(name) {
    return this.events.filter((e) => e.name === name).map((e) => e.payload);
  }

  /** Waits for the first event named `name` at or after index `from` that `accept` takes. */
  async next(name, accept = () => true, { from = 0, limitMs = 120_000 } = {}) {
    return waitFor(
      `event ${name}`,
      () => this.events.slice(from).find((e) => e.name === name && accept(e.payload))?.payload,
      { limitMs },
    );
  }

  close() {
    this.#controller.abort();
  }
}
