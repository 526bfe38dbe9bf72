#!/usr/bin/env node
// A webhook receiver for the tests: verifies every request with the
// standardwebhooks package from the npm registry (Webhook.verify) and
// records what came.
//
//   node webhook_receiver.js --listen ADDR [--port N] --port-file FILE
//        --record-dir DIR --secret SECRET [--clock UNIX_SECONDS]
//        [--status N]
//
// The package is looked up on NODE_PATH (tools/install-deps installs it into
// /var/cache/notify-test/npm/node_modules). --secret is the receiver's
// secret in either form the package takes ("whsec_" and base64, or plain
// base64). --clock fixes the receiver's clock for the check of the
// timestamp (the package allows five minutes either side), so that a
// published example of years ago verifies. A verified request gets --status
// (204) with no body; one that fails gets 400 with the package's reason.
//
// Records, in DIR (written whole: a temporary file, then a rename):
//   delivery-NNNN.json  request NNNN (from 0001): {"method", "target",
//                       "headers": [[name, value], ...] as they came,
//                       "body_base64", "verified", "error" (null when
//                       verified), "id" (webhook-id or null), "repeat"
//                       (true when an earlier request carried the same id),
//                       "arrival" (CLOCK_MONOTONIC seconds)}
//   ids                 every webhook-id seen, once, in the order first seen
//   deliveries          the number of requests so far
//   arrivals            "connected T" per connection, as the Python peers
//                       write it (tests/peers/peer_support.py)
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

function parseArgs(argv) {
    const opts = {port: 0, status: 204, clock: null};
    for (let i = 2; i < argv.length; i += 2) {
        const key = argv[i].replace(/^--/, '');
        const value = argv[i + 1];
        if (value === undefined) {
            throw new Error('missing value of ' + argv[i]);
        }
        if (key === 'listen') opts.listen = value;
        else if (key === 'port') opts.port = Number(value);
        else if (key === 'port-file') opts.portFile = value;
        else if (key === 'record-dir') opts.recordDir = value;
        else if (key === 'secret') opts.secret = value;
        else if (key === 'clock') opts.clock = Number(value);
        else if (key === 'status') opts.status = Number(value);
        else throw new Error('unknown option ' + argv[i]);
    }
    if (!opts.listen || !opts.portFile || !opts.recordDir || !opts.secret) {
        throw new Error('--listen, --port-file, --record-dir and --secret are required');
    }
    return opts;
}

function writeAtomic(file, data) {
    fs.writeFileSync(file + '.tmp', data);
    fs.renameSync(file + '.tmp', file);
}

function monotonicSeconds() {
    return (Number(process.hrtime.bigint() / 1000n) / 1e6).toFixed(6);
}

function main() {
    const opts = parseArgs(process.argv);
    const {Webhook} = require('standardwebhooks');
    if (opts.clock !== null) {
        const fixed = opts.clock * 1000;
        Date.now = () => fixed;
    }
    const hook = new Webhook(opts.secret);
    fs.mkdirSync(opts.recordDir, {recursive: true});
    const record = (name) => path.join(opts.recordDir, name);
    let deliveries = 0;
    const ids = [];

    const server = http.createServer((req, res) => {
        const chunks = [];
        req.on('data', (chunk) => chunks.push(chunk));
        req.on('end', () => {
            const body = Buffer.concat(chunks);
            const headers = {};
            const raw = [];
            for (let i = 0; i < req.rawHeaders.length; i += 2) {
                raw.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
            }
            for (const [name, value] of Object.entries(req.headers)) {
                headers[name] = Array.isArray(value) ? value.join(', ') : value;
            }
            let error = null;
            try {
                hook.verify(body, headers, {jsonParse: false});
            } catch (e) {
                error = e.message || String(e);
            }
            const id = typeof headers['webhook-id'] === 'string' ? headers['webhook-id'] : null;
            const repeat = id !== null && ids.includes(id);
            if (id !== null && !repeat) {
                ids.push(id);
                writeAtomic(record('ids'), ids.map((x) => x + '\n').join(''));
            }
            deliveries += 1;
            const entry = {
                method: req.method,
                target: req.url,
                headers: raw,
                body_base64: body.toString('base64'),
                verified: error === null,
                error: error,
                id: id,
                repeat: repeat,
                arrival: Number(monotonicSeconds()),
            };
            writeAtomic(record('delivery-' + String(deliveries).padStart(4, '0') + '.json'),
                        JSON.stringify(entry) + '\n');
            writeAtomic(record('deliveries'), deliveries + '\n');
            if (error === null) {
                res.writeHead(opts.status);
                res.end();
            } else {
                res.writeHead(400, {'Content-Type': 'text/plain'});
                res.end(error + '\n');
            }
        });
    });
    server.on('connection', () => {
        fs.appendFileSync(record('arrivals'), 'connected ' + monotonicSeconds() + '\n');
    });
    server.listen(opts.port, opts.listen, () => {
        const port = server.address().port;
        writeAtomic(opts.portFile, port + '\n');
        console.log('webhook_receiver.js listening on ' + opts.listen + ' port ' + port);
    });
    process.on('SIGTERM', () => process.exit(0));
}

try {
    main();
} catch (e) {
    console.error('webhook_receiver.js: ' + (e.message || e));
    process.exit(2);
}
