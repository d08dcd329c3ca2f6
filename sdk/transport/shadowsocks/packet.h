// Shadowsocks datagrams. Each datagram is sealed on its own:
//
//   +--------+-------------------------------------------+
//   |  salt  | sealed( SOCKS address | payload ) + tag   |
//   |   S    |            body + 16                      |
//   +--------+-------------------------------------------+
//
// with a fresh salt per datagram, the subkey of that salt and an all-zero
// nonce. The address is the destination when sending, the source when
// receiving.
#pragma once

#include "sdk/transport/shadowsocks/cipher.h"
#include "sdk/transport/transport.h"

namespace shadowsocks {

// "short packet": a datagram shorter than the salt.
extern const Error ErrShortPacket;

// Writes the datagram for `plaintext` into `dst` and returns the used front
// of `dst`. The plaintext may already lie right after the salt's room in
// `dst` (sealed in place). base::ErrShortBuffer when `dst` is too small.
Result<Bytes> PackSalt(Bytes dst, ConstBytes plaintext, const EncryptionKey& key, const SaltGenerator& sg);

// Opens the datagram `pkt` and returns its body: in place inside `pkt` when
// `dst` is empty, otherwise in `dst`. ErrShortPacket, base::ErrUnexpectedEOF
// (no room for a tag), base::ErrShortBuffer, or ErrAuthFailed.
Result<Bytes> Unpack(Bytes dst, Bytes pkt, const EncryptionKey& key);

// A PacketListener whose sockets relay through the server reached by
// `endpoint`: each ListenPacket opens a new association. Errors: "argument
// endpoint must not be nil" (checked first), "argument key must not be nil".
Result<transport::PacketListenerPtr> NewPacketListener(transport::PacketEndpointPtr endpoint, EncryptionKeyPtr key);

}  // namespace shadowsocks
