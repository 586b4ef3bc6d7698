// Decoding speed of @stoqey/ib, an independent TWS API client for Node.js, on
// a stream of framed messages: the bytes go through the library's own socket
// reader (frame split, tokenizing, decoder, events) as if they had arrived
// from a gateway at server version 176, in reads of 64 KiB like ours.
//
// usage: node tws_decode_stoqey.js <node_modules dir> <stream file> <expected messages>
// prints: FIGURE tws_decode_stoqey_per_s <median open-order messages per second>
'use strict';

const fs = require('fs');
const path = require('path');
const [modulesDir, streamFile, expectedText] = process.argv.slice(2);
const { IBApi, EventName } = require(path.resolve(modulesDir, '@stoqey/ib'));

const stream = fs.readFileSync(streamFile);
const expected = Number(expectedText);
const kRead = 64 * 1024;
const kWarmups = 3;
const kPasses = 5;

const ib = new IBApi({ clientId: 1 });
const socket = ib.controller.socket;

let decoded = 0;
let first;
const errors = [];
ib.on(EventName.openOrder, (orderId, contract, order, state) => {
  if (decoded++ === 0) first = { orderId, symbol: contract.symbol, status: state.status, lmt: order.lmtPrice };
});
ib.on(EventName.error, (err, code) => errors.push(`${code}: ${err && err.message}`));

// What the library's connect sequence leaves behind once the server hello has
// been read: a connected socket at version 176, an empty frame buffer.
function connectedAt176() {
  socket._status = 3;  // ConnectionStatus.Connected
  socket._serverVersion = 176;
  socket.neverReceived = false;
  socket.dataFragment = '';
  socket._v100MessageBuffer = Buffer.alloc(0);
}

function pass() {
  connectedAt176();
  decoded = 0;
  const start = process.hrtime.bigint();
  for (let at = 0; at < stream.length; at += kRead) socket.onData(stream.subarray(at, at + kRead));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (errors.length) throw new Error(`@stoqey/ib reported: ${errors.slice(0, 3).join('; ')}`);
  if (decoded !== expected) throw new Error(`decoded ${decoded} open orders, expected ${expected}`);
  return decoded / seconds;
}

for (let i = 0; i < kWarmups; ++i) pass();
const rates = [];
for (let i = 0; i < kPasses; ++i) rates.push(pass());
rates.sort((a, b) => a - b);
if (!first || first.orderId !== 1001 || first.symbol !== 'AAPL' || first.status !== 'Submitted' || first.lmt !== 150.25)
  throw new Error(`first open order decoded as ${JSON.stringify(first)}`);
console.error(`tws_decode_stoqey: ${expected} open orders a pass, rates ${rates.map((r) => r.toFixed(0)).join(' ')}`);
console.log(`FIGURE tws_decode_stoqey_per_s ${rates[Math.floor(rates.length / 2)].toFixed(0)}`);
