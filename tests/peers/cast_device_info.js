// A Cast device's information pages for the hub's description tests: HTTPS on 8443 and plain HTTP on 8008,
// each only when the scenario gives it an answer, and each request recorded as one JSON line.
//
// node cast_device_info.js <host> <key.pem> <cert.pem> <log file> <scenario JSON>
// scenario: {"tls": {"status": 200, "body": "..."}, "plain": {...}}; the first log line after both listen is
// {"event":"listening"}.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [host, keyFile, certFile, logFile, scenarioText] = process.argv.slice(2);
const scenario = JSON.parse(scenarioText || '{}');

function record(entry) { fs.appendFileSync(logFile, JSON.stringify(entry) + '\n'); }
// The listening line also goes to standard output, which the test waits on.
function listening(entry) {
  record(entry);
  process.stdout.write(JSON.stringify(entry) + '\n');
}

function handler(port, answer) {
  return (request, response) => {
    record({ port: port, method: request.method, url: request.url });
    response.writeHead(answer.status || 200, { 'Content-Type': 'application/json' });
    response.end(answer.body || '');
  };
}

const servers = [];
if (scenario.tls) {
  servers.push([https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
                                   handler(8443, scenario.tls)), 8443]);
}
if (scenario.plain) servers.push([http.createServer(handler(8008, scenario.plain)), 8008]);

let waiting = servers.length;
if (waiting === 0) listening({ event: 'listening' });
for (const [server, port] of servers) {
  server.listen(port, host, () => {
    if (--waiting === 0) listening({ event: 'listening' });
  });
}
