'use strict';
// A HomeKit controller (the hap-controller package) driving our accessory server for the tests.
// Usage: node hap_controller.js <scenario.json>
// The scenario holds {address, port, device_id, code, pairing_file, steps: [{do, ...}]}; each step's answer
// ({...} or {error}) is printed as one JSON list when all have run. Pairing data is read from and written to
// pairing_file, so that a later run (after the accessory restarted) verifies with the same keys.
const fs = require('fs');
const http = require('http');
const crypto = require('crypto');
const sodium = require('libsodium-wrappers');
const { HttpClient, IPDiscovery } = require('hap-controller');

// The mDNS library prints its complaints on standard output, which carries the answers here.
console.log = (...args) => console.error(...args);

// Another test in the shared namespace answers with mDNS packets whose name compression loops on purpose. The
// mDNS library would follow such a pointer forever, with this controller stuck in it; here a name that jumps
// more often than any packet needs is refused, and the library drops the packet as malformed.
const BufferWrapper = require('dnssd/lib/BufferWrapper');
const readName = BufferWrapper.prototype.readFQDN;
const MAX_NAME_JUMPS = 64;
BufferWrapper.prototype.readFQDN = function readFQDNWithoutLoops() {
  const seek = this.seek;
  let jumps = 0;
  this.seek = (position) => {
    jumps += 1;
    if (jumps > MAX_NAME_JUMPS) throw new Error('a name whose compression loops');
    return seek.call(this, position);
  };
  try {
    return readName.call(this);
  } finally {
    delete this.seek;
  }
};

const scenario = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const { address, port } = scenario;

const loadPairing = () => (fs.existsSync(scenario.pairing_file)
  ? JSON.parse(fs.readFileSync(scenario.pairing_file, 'utf8')) : null);
const savePairing = (data) => fs.writeFileSync(scenario.pairing_file, JSON.stringify(data));
const client = (pairing) => new HttpClient(scenario.device_id, address, port, pairing || undefined);
const withTimeout = (promise, ms, what) => Promise.race([
  promise,
  new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms)),
]);

function discover(until, ms) {
  return withTimeout(new Promise((resolve) => {
    const discovery = new IPDiscovery();
    const seen = (service) => {
      if (service.id === scenario.device_id && until(service)) {
        discovery.stop();
        resolve(service);
      }
    };
    discovery.on('serviceUp', seen);
    discovery.on('serviceChanged', seen);
    discovery.start();
  }), ms || 10000, 'discovery');
}

function rawRequest(method, path) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: address, port, method, path, agent: false }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', reject);
    request.end();
  });
}

// Subscribes to step.ids, runs `act`, and gathers the events that come until step.expect arrived or step.wait_ms
// (waitMs when absent) passed; answers what arrived, unsubscribing first when asked.
async function gatherEvents(step, waitMs, unsubscribe, act) {
  const listener = client(loadPairing());
  const events = [];
  let resolveEvents;
  const enough = new Promise((resolve) => { resolveEvents = resolve; });
  listener.on('event', (event) => {
    for (const c of event.characteristics) events.push({ aid: c.aid, iid: c.iid, value: c.value });
    if (events.length >= step.expect) resolveEvents();
  });
  await listener.subscribeCharacteristics(step.ids);
  await act();
  try {
    await withTimeout(enough, step.wait_ms || waitMs, 'events');
  } catch (error) {
    // Answer what arrived.
  }
  if (unsubscribe) await listener.unsubscribeCharacteristics(step.ids);
  await listener.close();
  return { events };
}

const steps = {
  async discover(step) {
    const service = await discover((s) => step.sf === undefined || s.sf === step.sf, step.wait_ms);
    return { sf: service.sf, config: service['c#'], ci: service.ci, port: service.port, id: service.id,
             md: service.md, pv: service.pv, address: service.address };
  },
  async raw(step) {
    return rawRequest(step.method, step.path);
  },
  async identify() {
    await client().identify();
    return {};
  },
  async pair(step) {
    const controller = client();
    await controller.pairSetup(step.code || scenario.code, 0);
    savePairing(controller.getLongTermData());
    return {};
  },
  async busy() {
    // A second controller's pair-setup while the first is between its M2 and M3.
    const first = client();
    const started = await first.startPairing(0);
    let second;
    try {
      await client().pairSetup(scenario.code, 0);
      second = { error: 'accepted' };
    } catch (error) {
      second = { error: error.message };
    }
    await first.finishPairing(started, scenario.code);
    savePairing(first.getLongTermData());
    return { second };
  },
  async accessories() {
    const controller = client(loadPairing());
    const database = await controller.getAccessories();
    await controller.close();
    return { accessories: database.accessories.map((a) => ({
      aid: a.aid,
      services: a.services.map((s) => ({ type: s.type, characteristics: s.characteristics.map((c) => ({
        iid: c.iid, type: c.type, value: c.value, perms: c.perms })) })),
    })) };
  },
  async read(step) {
    const controller = client(loadPairing());
    const answer = await controller.getCharacteristics(step.ids, step.options || {});
    await controller.close();
    return answer;
  },
  async write(step) {
    const controller = client(loadPairing());
    const answer = await controller.setCharacteristics(step.values);
    await controller.close();
    return { answer: answer || null };
  },
  async subscribe_and_write(step) {
    // One controller subscribes; another writes; the subscriber's events are gathered until step.expect arrived
    // or step.wait_ms (3 s when absent) passed.
    return gatherEvents(step, 3000, true, async () => {
      const writer = client(loadPairing());
      await writer.setCharacteristics(step.values);
      await writer.close();
    });
  },
  async subscribe_until(step) {
    // Subscribes, then tells the test it may act (by writing step.ready_file) and gathers the events that come
    // until step.expect arrived or step.wait_ms passed.
    return gatherEvents(step, 10000, false, async () => fs.writeFileSync(step.ready_file, 'ready'));
  },
  async add_pairing(step) {
    await sodium.ready;
    const keys = sodium.crypto_sign_seed_keypair(crypto.randomBytes(32));
    const id = crypto.randomUUID().toUpperCase();
    const controller = client(loadPairing());
    await controller.addPairing(id, Buffer.from(keys.publicKey), step.admin === true);
    await controller.close();
    const own = loadPairing();
    const other = { ...own, iOSDevicePairingID: Buffer.from(id).toString('hex'),
                    iOSDeviceLTSK: Buffer.from(keys.privateKey).toString('hex'),
                    iOSDeviceLTPK: Buffer.from(keys.publicKey).toString('hex') };
    fs.writeFileSync(`${scenario.pairing_file}.other`, JSON.stringify(other));
    return { id };
  },
  async other_reads(step) {
    // The added controller pair-verifies with its own keys and reads.
    const other = JSON.parse(fs.readFileSync(`${scenario.pairing_file}.other`, 'utf8'));
    const controller = client(other);
    const answer = await controller.getCharacteristics(step.ids);
    await controller.close();
    return answer;
  },
  async other_removes_owner() {
    const other = JSON.parse(fs.readFileSync(`${scenario.pairing_file}.other`, 'utf8'));
    const own = loadPairing();
    const controller = client(other);
    try {
      await controller.removePairing(own.iOSDevicePairingID);
      return { error: 'accepted' };
    } finally {
      await controller.close();
    }
  },
  async list() {
    const controller = client(loadPairing());
    await controller.listPairings();
    await controller.close();
    return {};
  },
  async remove_other() {
    const other = JSON.parse(fs.readFileSync(`${scenario.pairing_file}.other`, 'utf8'));
    const controller = client(loadPairing());
    await controller.removePairing(other.iOSDevicePairingID);
    await controller.close();
    return {};
  },
  async unpair() {
    const own = loadPairing();
    const controller = client(own);
    await controller.removePairing(own.iOSDevicePairingID);
    await controller.close();
    return {};
  },
};

(async () => {
  const answers = [];
  for (const step of scenario.steps) {
    try {
      answers.push(await steps[step.do](step));
    } catch (error) {
      answers.push({ error: error.message });
    }
  }
  process.stdout.write(`${JSON.stringify(answers)}\n`);
  process.exit(0);
})();
