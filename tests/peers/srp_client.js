'use strict';
// The controller's side of SRP pair-setup, played by the fast-srp-hap package for the accessory's tests.
// Usage: node srp_client.js <sessions.json>
// The file holds a list of {salt, B, code, a[, M2]} (hex, code as text, a = the client's secret). For each the
// script prints {A, M1, K} and, when M2 is given, M2ok: whether the client accepts the accessory's proof. The
// same secret gives the same A and M1, so a test runs the script once for A and M1, then again with M2.
const fs = require('fs');
const { SRP, SrpClient } = require('fast-srp-hap');

const sessions = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const answers = sessions.map((session) => {
  const hex = (text) => Buffer.from(text, 'hex');
  const client = new SrpClient(SRP.params.hap, hex(session.salt), Buffer.from('Pair-Setup'),
                               Buffer.from(session.code), hex(session.a));
  client.setB(hex(session.B));
  const answer = {
    A: client.computeA().toString('hex'),
    M1: client.computeM1().toString('hex'),
    K: client.computeK().toString('hex'),
  };
  if (session.M2 !== undefined) {
    try {
      client.checkM2(hex(session.M2));
      answer.M2ok = true;
    } catch (error) {
      answer.M2ok = false;
    }
  }
  return answer;
});
process.stdout.write(JSON.stringify(answers));
