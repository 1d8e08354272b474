// An aedes broker for the tests: one plain MQTT listener, wills, retained
// messages and sessions kept in memory (aedes' own in-memory persistence).
//   node broker.js ADDRESS PORT
// Writes one line per event to standard output, which the fixture keeps as
// the broker's log; "listening" tells it the broker is ready.
'use strict'

const net = require('net')
const aedes = require('aedes')()
const version = require('aedes/package.json').version

const [address, port] = process.argv.slice(2)
const log = (line) => process.stdout.write(line + '\n')

aedes.on('client', (client) => log(`connected ${client.id}`))
aedes.on('clientDisconnect', (client) => log(`disconnected ${client.id}`))
aedes.on('clientError', (client, error) => log(`client error ${client.id}: ${error.message}`))
aedes.on('connectionError', (client, error) => log(`connection error: ${error.message}`))
// Wills go out through the same path as any publish, so this line shows
// when the broker sent one (on a lost connection and when it shuts down).
aedes.on('publish', (packet, client) => {
  if (client) log(`publish ${client.id} ${packet.topic} qos ${packet.qos}`)
})

const server = net.createServer(aedes.handle)
server.listen(Number(port), address, () => {
  log(`aedes ${version} on node ${process.version} listening on ${address}:${port}`)
})

function shutdown () {
  log('shutting down')
  server.close()
  aedes.close(() => {
    log('closed')
    process.exit(0)
  })
}
process.on('SIGTERM', shutdown)
process.on('SIGINT', shutdown)
