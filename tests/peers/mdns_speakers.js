// Speakers that answer mDNS questions, for the discovery tests: run inside the test network namespace as
//   node tests/peers/mdns_speakers.js '<json>'
// where the JSON lists the devices to announce:
//   {"cast": [{"host": "cc1", "address": "198.18.0.21", "id": "<32 hex>", "fn": "Den", "md": "Chromecast"}],
//    "airplay": [{"host": "kitchen", "address": "198.18.0.22", "name": "Kitchen", "deviceid": "AA:BB:...",
//                 "model": "AudioAccessory5,1", "raop": true}],
//    "garbage": true, "unicast": "198.18.0.33"}
// With "garbage", every answer is preceded by a packet whose name compression loops on itself. Prints "ready"
// on its standard output once it listens. Answers go to the group, or straight back to a querier that asked from
// another port.
'use strict'

const dgram = require('dgram')
const mdns = require('multicast-dns')({ interface: '198.18.0.1', bind: '0.0.0.0', port: 5353 })

const config = JSON.parse(process.argv[2] || '{}')
const records = []
const ttl = 120

function add (name, type, data) {
  records.push({ name, type, ttl, data })
}

for (const cast of config.cast || []) {
  const instance = `Chromecast-${cast.id}._googlecast._tcp.local`
  const target = `${cast.host}.local`
  add('_googlecast._tcp.local', 'PTR', instance)
  add(instance, 'SRV', { port: 8009, weight: 0, priority: 0, target })
  add(instance, 'TXT', [`id=${cast.id}`, 'cd=0123', `md=${cast.md || ''}`, `fn=${cast.fn || ''}`, 've=05'])
  add(target, 'A', cast.address)
}

for (const speaker of config.airplay || []) {
  const target = `${speaker.host}.local`
  const instance = `${speaker.name}._airplay._tcp.local`
  const txt = [`model=${speaker.model}`, 'features=0x4A7FDFD5,0x3C155FDE', 'flags=0x4']
  if (speaker.deviceid) txt.unshift(`deviceid=${speaker.deviceid}`)
  add('_airplay._tcp.local', 'PTR', instance)
  add(instance, 'SRV', { port: 7000, weight: 0, priority: 0, target })
  add(instance, 'TXT', txt)
  if (speaker.raop) {
    const mac = (speaker.deviceid || '000000000000').replace(/:/g, '')
    const raop = `${mac}@${speaker.name}._raop._tcp.local`
    add('_raop._tcp.local', 'PTR', raop)
    add(raop, 'SRV', { port: 7000, weight: 0, priority: 0, target })
    add(raop, 'TXT', [`am=${speaker.model}`, 'cn=0,1', 'tp=UDP'])
  }
  add(target, 'A', speaker.address)
}

const same = (a, b) => a.toLowerCase() === b.toLowerCase()

// A response whose one question's name points at itself.
const looping = Buffer.from([0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 12, 0, 1])
const garbage = dgram.createSocket({ type: 'udp4', reuseAddr: true })

function answer (responder, query, rinfo) {
  const answers = []
  const additionals = []
  for (const question of query.questions) {
    for (const record of records) {
      if (!same(record.name, question.name) || (question.type !== 'ANY' && question.type !== record.type)) continue
      if (!answers.includes(record)) answers.push(record)
      if (record.type !== 'PTR') continue
      // The instance's own records and its host's address travel with the pointer, as real devices send them.
      for (const more of records) {
        if (same(more.name, record.data) && !additionals.includes(more)) additionals.push(more)
      }
      for (const srv of records.filter((r) => r.type === 'SRV' && same(r.name, record.data))) {
        for (const host of records.filter((r) => r.type === 'A' && same(r.name, srv.data.target))) {
          if (!additionals.includes(host)) additionals.push(host)
        }
      }
    }
  }
  if (answers.length === 0) return
  const back = rinfo.port === 5353 ? undefined : rinfo
  if (config.garbage) garbage.send(looping, back ? back.port : 5353, back ? back.address : '224.0.0.251')
  responder.respond({ answers, additionals }, back)
}

// With "unicast", a second responder bound to that address alone takes questions sent straight to it: the
// suite's shards share the namespace, and a question to an address that only one peer holds reaches that peer.
const responders = [mdns]
if (config.unicast) {
  responders.push(require('multicast-dns')({ bind: config.unicast, port: 5353, multicast: false }))
}
let ready = 0
for (const responder of responders) {
  responder.on('query', (query, rinfo) => answer(responder, query, rinfo))
  responder.on('error', (error) => {
    process.stderr.write(`mdns error: ${error.message}\n`)
    process.exit(1)
  })
  responder.on('ready', () => {
    if (++ready === responders.length) process.stdout.write('ready\n')
  })
}
