// A small Cast receiver over the castv2 package's server side, for the hub's Cast tests. It answers the
// platform's requests (CONNECT, PING, GET_STATUS, LAUNCH, SET_VOLUME, STOP) and the Default Media Receiver's
// (GET_STATUS, LOAD, STOP) as a scenario says, and records every message it receives as one JSON line. As a real
// receiver does, it tells every sender connected to the media receiver of each change of the media's state: the
// sender that caused it gets its answer, the others the same status with requestId 0.
//
// node cast_receiver.js <host> <key.pem> <cert.pem> <log file> <scenario JSON>
// The first log line is {"event":"listening","port":N}; the port is the scenario's "port", else chosen by the system.
'use strict';
const fs = require('fs');
const path = require('path');
const Server = require(path.join(__dirname, 'node_modules', 'castv2')).Server;
const proto = require(path.join(__dirname, 'node_modules', 'castv2', 'lib', 'proto'));

const [host, keyFile, certFile, logFile, scenarioText] = process.argv.slice(2);
const scenario = JSON.parse(scenarioText || '{}');

const NS = {
  connection: 'urn:x-cast:com.google.cast.tp.connection',
  heartbeat: 'urn:x-cast:com.google.cast.tp.heartbeat',
  receiver: 'urn:x-cast:com.google.cast.receiver',
  media: 'urn:x-cast:com.google.cast.media',
};
const SHORT = Object.fromEntries(Object.entries(NS).map(([k, v]) => [v, k]));
const DMR = 'CC1AD845';
const TRANSPORT = 'web-7';

function record(entry) { fs.appendFileSync(logFile, JSON.stringify(entry) + '\n'); }
// The listening line also goes to standard output, which the test waits on.
function listening(entry) {
  record(entry);
  process.stdout.write(JSON.stringify(entry) + '\n');
}

let level = scenario.volume === undefined ? 0.35 : scenario.volume;
let app = scenario.app === undefined ? null : scenario.app;
let mediaSession = scenario.session || null;  // {id, state} of what the receiver plays already
let nextSession = 41;
// The senders connected to the media receiver, by "<client>|<sender id>", and the steps still due of each session.
const mediaSenders = new Map();
const dueSteps = new Map();

function receiverStatus(requestId) {
  const status = {};
  if (level !== null) status.volume = { level: level, muted: false };
  status.applications = app === null ? [] : [{
    appId: app, displayName: app === DMR ? 'Default Media Receiver' : 'Other', sessionId: 'session-' + app,
    transportId: app === DMR ? TRANSPORT : 'other-transport',
    namespaces: [{ name: NS.media }],
  }];
  return { type: 'RECEIVER_STATUS', requestId: requestId || 0, status: status };
}

function mediaStatus(requestId, session, state, idleReason) {
  const entry = { mediaSessionId: session, playerState: state, currentTime: 0 };
  if (idleReason) entry.idleReason = idleReason;
  return { type: 'MEDIA_STATUS', requestId: requestId || 0, status: [entry] };
}

const server = new Server({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });

// A change of the media's state: `body` as it is to the sender that caused it, when one did, and the same status
// with requestId 0 to every other connected sender. A sender gone (killed) hears nothing.
function broadcast(body, asker) {
  const answered = asker ? asker.client + '|' + asker.source : null;
  if (asker && server.clients[asker.client]) {
    server.send(asker.client, TRANSPORT, asker.source, NS.media, JSON.stringify(body));
  }
  const told = JSON.stringify(Object.assign({}, body, { requestId: 0 }));
  for (const [key, sender] of mediaSenders) {
    if (key === answered) continue;
    if (!server.clients[sender.client]) {
      mediaSenders.delete(key);
      continue;
    }
    server.send(sender.client, TRANSPORT, sender.source, NS.media, told);
  }
}

server.on('message', (client, source, destination, namespace, data) => {
  let payload = null;
  try { payload = JSON.parse(data); } catch (e) { payload = { unreadable: String(data) }; }
  record({ ns: SHORT[namespace] || namespace, src: source, dst: destination, data: payload });
  // A sender may be gone (killed) before a scheduled status is due: that status goes nowhere.
  const send = (ns, body, from) => {
    if (server.clients[client]) server.send(client, from || destination, source, ns, JSON.stringify(body));
  };
  const type = payload.type;

  if (namespace === NS.connection && type === 'CONNECT' && destination === 'receiver-0' && scenario.ping) {
    send(NS.heartbeat, { type: 'PING' });
  }
  if (namespace === NS.connection && destination === TRANSPORT) {
    if (type === 'CONNECT') mediaSenders.set(client + '|' + source, { client: client, source: source });
    if (type === 'CLOSE') mediaSenders.delete(client + '|' + source);
  }
  if (namespace === NS.heartbeat && type === 'PING') send(NS.heartbeat, { type: 'PONG' });
  if (namespace === NS.receiver) {
    if (type === 'GET_STATUS') send(NS.receiver, receiverStatus(payload.requestId));
    if (type === 'LAUNCH') {
      app = payload.appId;
      mediaSession = null;
      send(NS.receiver, receiverStatus(payload.requestId));
    }
    if (type === 'SET_VOLUME') {
      level = payload.volume.level;
      send(NS.receiver, receiverStatus(payload.requestId));
    }
    if (type === 'STOP') {
      app = null;
      mediaSession = null;
      send(NS.receiver, receiverStatus(payload.requestId));
    }
  }
  if (namespace === NS.media && destination === TRANSPORT) {
    if (type === 'GET_STATUS') {
      const status = mediaSession ? mediaStatus(payload.requestId, mediaSession.id, mediaSession.state)
                                  : { type: 'MEDIA_STATUS', requestId: payload.requestId, status: [] };
      send(NS.media, status);
    }
    if (type === 'STOP' && !scenario.ignore_stop) {
      // A stopped session is over: none of its later steps comes.
      for (const timer of dueSteps.get(payload.mediaSessionId) || []) clearTimeout(timer);
      dueSteps.delete(payload.mediaSessionId);
      mediaSession = null;
      broadcast(mediaStatus(payload.requestId, payload.mediaSessionId, 'IDLE', 'CANCELLED'),
                { client: client, source: source });
    }
    if (type === 'LOAD') load(payload, send, { client: client, source: source });
  }
});

function load(payload, send, asker) {
  if (scenario.stale) {
    // The session this LOAD replaces says goodbye before ours is answered.
    broadcast(mediaStatus(0, 99, 'PLAYING'), asker);
    broadcast(mediaStatus(0, 99, 'IDLE', 'INTERRUPTED'), asker);
  }
  if (scenario.load_failed !== undefined) {
    const failure = { type: 'LOAD_FAILED', requestId: payload.requestId, itemId: 1 };
    if (scenario.load_failed !== null) failure.detailedErrorCode = scenario.load_failed;
    send(NS.media, failure);
    return;
  }
  const session = nextSession++;
  const steps = scenario.media || [{ state: 'BUFFERING' }, { state: 'PLAYING' }, { state: 'IDLE', idleReason: 'FINISHED' }];
  let delay = 0;
  const timers = [];
  dueSteps.set(session, timers);
  steps.forEach((step, index) => {
    delay += step.after_ms || 0;
    timers.push(setTimeout(() => {
      mediaSession = { id: session, state: step.state };
      // The first step answers the LOAD; the later ones are the session's own news, requestId 0 to everyone.
      broadcast(mediaStatus(index === 0 ? payload.requestId : 0, session, step.state, step.idleReason), asker);
      if (index === steps.length - 1) dueSteps.delete(session);
    }, delay));
  });
}

// castv2 reads its message definitions in the background after it is loaded, and a message that comes before
// they are read throws out of the receiver and ends it: it listens only once they can be used.
function whenDefinitionsRead(then) {
  try {
    proto.CastMessage.serialize({ protocolVersion: 0, sourceId: '', destinationId: '', namespace: '', payloadType: 0 });
  } catch (error) {
    setTimeout(() => whenDefinitionsRead(then), 5);
    return;
  }
  then();
}

whenDefinitionsRead(() => server.listen(scenario.port || 0, host, () => {
  listening({ event: 'listening', port: server.server.address().port });
  // A sender killed mid-play resets its connection; the receiver records it and keeps listening for the next.
  server.server.on('secureConnection', (socket) => {
    socket.on('error', (error) => record({ event: 'client_error', error: error.code || String(error) }));
  });
}));
