// Drives kestrel-sim with @stoqey/ib, an independent TWS API client, and
// checks that every callback receives the values the simulator sends and
// that the library reports no decoding problem.
//
// usage: node tws-interop.js <node_modules dir> <port>
'use strict';

const path = require('path');
const [modulesDir, portText] = process.argv.slice(2);
const { IBApi, EventName, SecType, OrderAction, OrderType } = require(path.join(modulesDir, '@stoqey/ib'));

const port = Number(portText);
const failures = [];
const check = (what, ok, detail) => {
  if (!ok) failures.push(`${what}: ${detail === undefined ? '' : JSON.stringify(detail)}`);
};
const near = (a, b) => typeof a === 'number' && Math.abs(a - b) < 1e-9;

// Notices a healthy session produces; anything else reported as an error fails.
const expectedNotices = new Set([2104, 2106, 2158]);
const errors = [];
const ib = new IBApi({ host: '127.0.0.1', port, clientId: 4242 });

function waitFor(event, predicate, what, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      ib.off(event, handler);
      reject(new Error(`timed out waiting for ${what}`));
    }, ms);
    const handler = (...args) => {
      if (!predicate(...args)) return;
      clearTimeout(timer);
      ib.off(event, handler);
      resolve(args);
    };
    ib.on(event, handler);
  });
}

function collect(itemEvent, endEvent, what, map = (...a) => a) {
  const items = [];
  const onItem = (...args) => items.push(map(...args));
  ib.on(itemEvent, onItem);
  return waitFor(endEvent, () => true, what).then(() => {
    ib.off(itemEvent, onItem);
    return items;
  });
}

async function main() {
  ib.on(EventName.error, (err, code, reqId) => errors.push({ message: err && err.message, code, reqId }));
  // Notices may arrive as info instead of errors: either way only the farm notices are expected.
  const infos = [];
  ib.on(EventName.info, (message, code) => infos.push({ message, code }));
  const server = waitFor(EventName.server, () => true, 'server version');
  const accounts = waitFor(EventName.managedAccounts, () => true, 'managed accounts');
  const nextId = waitFor(EventName.nextValidId, () => true, 'next valid id');
  ib.connect(4242);
  const [version] = await server;
  check('server version', version === 176, version);
  const [accountList] = await accounts;
  check('managed accounts', accountList === 'DU111111,DU222222', accountList);
  const [firstId] = await nextId;
  check('next valid id', firstId >= 1001, firstId);

  // Positions: long, short, a closed one (size 0) and another account's.
  const positionsDone = collect(EventName.position, EventName.positionEnd, 'positions',
    (account, contract, pos, avgCost) => [account, contract.conId, contract.symbol, Number(pos), avgCost]);
  ib.reqPositions();
  const positions = await positionsDone;
  ib.cancelPositions();
  check('positions', JSON.stringify(positions) === JSON.stringify([
    ['DU111111', 265598, 'AAPL', 100, 150.25], ['DU111111', 76792991, 'TSLA', -50, 260],
    ['DU111111', 272093, 'MSFT', 0, 0], ['DU111111', 4815747, 'NVDA', 200, 115.5],
    ['DU222222', 756733, 'SPY', 10, 495], ['DU222222', 265598, 'AAPL', 20, 148]]), positions);

  // All open orders: open order and status, and one status that comes first.
  const seen = [];
  const onOpen = (id, contract, order, state) =>
    seen.push(`open ${id} ${order.account} ${order.action} ${contract.symbol} ${order.totalQuantity} ${order.orderType} ${order.lmtPrice} ${order.tif} ${state.status}`);
  const onStatus = (id, status, filled, remaining) => seen.push(`status ${id} ${status} ${Number(filled)} ${Number(remaining)}`);
  ib.on(EventName.openOrder, onOpen);
  ib.on(EventName.orderStatus, onStatus);
  const openEnd = waitFor(EventName.openOrderEnd, () => true, 'open order end');
  ib.reqAllOpenOrders();
  await openEnd;
  ib.off(EventName.openOrder, onOpen);
  ib.off(EventName.orderStatus, onStatus);
  check('open orders', JSON.stringify(seen) === JSON.stringify([
    'open 11 DU111111 BUY AAPL 10 LMT 120 DAY Submitted', 'status 11 Submitted 0 10',
    'open 12 DU111111 SELL NVDA 25 LMT 150 GTC PreSubmitted', 'status 12 Submitted 0 25',
    'status 13 Submitted 0 5', 'open 13 DU222222 BUY SPY 5 LMT 450 DAY Submitted']), seen);

  // Account summary for a few tags and the ledger.
  const summaryDone = collect(EventName.accountSummary, EventName.accountSummaryEnd, 'account summary',
    (reqId, account, tag, value, currency) => ({ reqId, account, tag, value, currency }));
  ib.reqAccountSummary(9001, 'All', 'AccountType,NetLiquidation,$LEDGER:ALL');
  const rows = await summaryDone;
  ib.cancelAccountSummary(9001);
  const row = (account, tag, currency) => rows.find((r) => r.account === account && r.tag === tag && r.currency === currency);
  check('summary request id', rows.length > 0 && rows.every((r) => r.reqId === 9001), rows.length);
  check('AccountType', row('DU111111', 'AccountType', '') && row('DU111111', 'AccountType', '').value === 'INDIVIDUAL', rows);
  check('NetLiquidation', row('DU222222', 'NetLiquidation', 'USD') && !isNaN(Number(row('DU222222', 'NetLiquidation', 'USD').value)), rows);
  check('RealizedPnL', row('DU111111', 'RealizedPnL', 'BASE') && row('DU111111', 'RealizedPnL', 'BASE').value === '-20.00', rows);
  check('ledger rows per account', rows.filter((r) => r.account === 'DU111111').length === 2 + 18, rows.length);

  // P&L: updates keep coming for the subscription.
  const pnls = [];
  const onPnl = (reqId, daily, unrealized, realized) => pnls.push({ reqId, daily, unrealized, realized });
  ib.on(EventName.pnl, onPnl);
  const secondPnl = waitFor(EventName.pnl, () => pnls.length >= 2, 'two P&L updates', 5000);
  ib.reqPnL(9002, 'DU111111', '');
  await secondPnl;
  ib.cancelPnL(9002);
  ib.off(EventName.pnl, onPnl);
  for (const p of pnls) {
    check('pnl request id', p.reqId === 9002, p);
    check('pnl realized', near(p.realized, -20), p);
    check('pnl unrealized', typeof p.unrealized === 'number' && isFinite(p.unrealized), p);
    check('pnl daily', typeof p.daily === 'number' && isFinite(p.daily), p);
  }

  // Matching symbols and contract details.
  const samples = waitFor(EventName.symbolSamples, (reqId) => reqId === 9004, 'symbol samples');
  ib.reqMatchingSymbols(9004, 'AAP');
  const [, descriptions] = await samples;
  check('symbol samples count', descriptions.length === 1, descriptions);
  const d = descriptions[0] || { contract: {} };
  check('symbol sample contract', d.contract.conId === 265598 && d.contract.symbol === 'AAPL' &&
    d.contract.secType === 'STK' && d.contract.primaryExch === 'NASDAQ' && d.contract.currency === 'USD', d);
  check('symbol sample derivative types', JSON.stringify(d.derivativeSecTypes) === '["CFD","OPT","WAR"]', d);
  check('symbol sample description', d.contract.description === 'APPLE INC', d);

  const stock = (symbol) => ({ symbol, secType: SecType.STK, exchange: 'SMART', currency: 'USD' });
  const detailsDone = collect(EventName.contractDetails, EventName.contractDetailsEnd, 'contract details', (reqId, details) => details);
  ib.reqContractDetails(9005, stock('TEF'));
  const details = await detailsDone;
  check('contract details count', details.length === 1, details.length);
  const cd = details[0] || { contract: {} };
  check('contract details contract', cd.contract.conId === 10905 && cd.contract.symbol === 'TEF', cd.contract);
  check('contract details minTick', near(cd.minTick, 0.0001), cd.minTick);
  check('contract details long name', cd.longName === 'TELEFÓNICA SA-SPON ADR', cd.longName);
  check('contract details hours', typeof cd.tradingHours === 'string' && cd.tradingHours.split(';').length === 3, cd.tradingHours);
  check('contract details stock type', cd.stockType === 'ADR', cd.stockType);

  // A limit order far from the market, then its cancel.
  const limitId = firstId;
  const opened = waitFor(EventName.openOrder, (id) => id === limitId, 'open order of the limit order');
  const working = waitFor(EventName.orderStatus, (id, status) => id === limitId && status === 'Submitted', 'Submitted status');
  ib.placeOrder(limitId, stock('AAPL'), {
    action: OrderAction.BUY, totalQuantity: 10, orderType: OrderType.LMT, lmtPrice: 1, tif: 'DAY',
    account: 'DU111111', transmit: true,
  });
  const [, oc, oo, os] = await opened;
  check('placed open order', oc.symbol === 'AAPL' && oo.action === 'BUY' && Number(oo.totalQuantity) === 10 &&
    oo.orderType === 'LMT' && near(oo.lmtPrice, 1) && oo.account === 'DU111111' && oo.clientId === 4242 &&
    os.status === 'Submitted', { oc, oo: { ...oo }, os });
  const [, , filled, remaining] = await working;
  check('placed status', Number(filled) === 0 && Number(remaining) === 10, { filled, remaining });
  const cancelled = waitFor(EventName.orderStatus, (id, status) => id === limitId && status === 'Cancelled', 'Cancelled status');
  const cancelNotice = waitFor(EventName.error, (err, code, reqId) => reqId === limitId && code === 202, 'cancel notice 202');
  ib.cancelOrder(limitId);
  await cancelled;
  await cancelNotice;

  // A market order fills at once: execution, filled status, commission.
  const marketId = limitId + 1;
  const execution = waitFor(EventName.execDetails, (reqId, contract, exec) => exec.orderId === marketId, 'execution');
  const fill = waitFor(EventName.orderStatus, (id, status) => id === marketId && status === 'Filled', 'Filled status');
  const commission = waitFor(EventName.commissionReport, () => true, 'commission report');
  ib.placeOrder(marketId, stock('NVDA'), {
    action: OrderAction.SELL, totalQuantity: 5, orderType: OrderType.MKT, tif: 'DAY', account: 'DU111111', transmit: true,
  });
  const [, ec, exec] = await execution;
  check('execution', ec.symbol === 'NVDA' && exec.side === 'SLD' && Number(exec.shares) === 5 && exec.price > 0 &&
    exec.acctNumber === 'DU111111', { ec, exec });
  const [, , fQty, fRemaining, avgPrice] = await fill;
  check('fill status', Number(fQty) === 5 && Number(fRemaining) === 0 && avgPrice > 0, { fQty, fRemaining, avgPrice });
  const [report] = await commission;
  check('commission', near(report.commission, 1) && report.currency === 'USD', report);

  ib.disconnect();
  const noticeCodes = errors.concat(infos).map((e) => e.code).filter((c) => expectedNotices.has(c)).sort();
  check('farm notices', JSON.stringify(noticeCodes) === '[2104,2106,2158]', errors.concat(infos));
  check('no unexpected info', infos.every((i) => expectedNotices.has(i.code)), infos);
  const unexpected = errors.filter((e) => !(expectedNotices.has(e.code) || (e.reqId === limitId && e.code === 202)));
  check('no errors or decode warnings', unexpected.length === 0, unexpected);
}

const overall = setTimeout(() => {
  console.error('tws-interop: FAILED: the whole run took longer than 60 s');
  process.exit(1);
}, 60000);

main().then(() => {
  clearTimeout(overall);
  if (failures.length) {
    for (const f of failures) console.error(`tws-interop: FAILED ${f}`);
    process.exit(1);
  }
  console.log('tws-interop: OK: @stoqey/ib decoded every message of kestrel-sim');
  process.exit(0);
}, (e) => {
  clearTimeout(overall);
  for (const f of failures) console.error(`tws-interop: FAILED ${f}`);
  console.error(`tws-interop: FAILED ${e.message}; errors reported: ${JSON.stringify(errors)}`);
  process.exit(1);
});
