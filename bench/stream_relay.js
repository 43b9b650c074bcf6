// The bare relay long_stream_bench compares the gateway with: a WebSocket server on loopback that, for
// each prompt a client sends, runs the agent with the prompt on its standard input, splits its output into
// lines, JSON.parse's each and sends each text delta's text as one message, then an empty message once the
// agent's result line came. Usage: node stream_relay.js <agent> <port>; prints "ready" once it listens.
const { spawn } = require('child_process');
const { WebSocketServer } = require('ws');

const [agent, port] = process.argv.slice(2);
const server = new WebSocketServer({ host: '127.0.0.1', port: Number(port) });
server.on('listening', () => console.log('ready'));
server.on('connection', (socket) => {
  socket.on('message', (prompt) => {
    const child = spawn(agent, ['-p', '--output-format', 'stream-json', '--verbose'],
                        { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdin.end(prompt);
    const onLine = (line) => {
      let value;
      try { value = JSON.parse(line); } catch { return; }
      if (value.type === 'stream_event' && value.event && value.event.type === 'content_block_delta' &&
          value.event.delta && value.event.delta.type === 'text_delta' && value.event.delta.text) {
        socket.send(value.event.delta.text);
      } else if (value.type === 'result') {
        socket.send('');
      }
    };
    // The pieces of the line still open: a long line is joined once, when its line feed comes.
    let pieces = [];
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      let start = 0;
      for (let lf; (lf = chunk.indexOf('\n', start)) !== -1; start = lf + 1) {
        pieces.push(chunk.slice(start, lf));
        onLine(pieces.length === 1 ? pieces[0] : pieces.join(''));
        pieces = [];
      }
      if (start < chunk.length) pieces.push(chunk.slice(start));
    });
  });
});
