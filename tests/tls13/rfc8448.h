// Known answers from the "Simple 1-RTT Handshake" trace of RFC 8448
// (TLS_AES_128_GCM_SHA256, X25519), typed as the trace prints them.
#pragma once

#include <stdexcept>
#include <string_view>

#include "lib/tls13/bytes.h"

namespace zv::tls13::rfc8448 {

// Hex with any spacing, for vectors copied from documents.
inline Bytes unhex(std::string_view s) {
  // hi holds the first digit of a byte until its second arrives; -1 means none is waiting. For
  // "4b" the first pass stores 4 and the second pushes 4 << 4 | 11, which is 0x4b. Empty input
  // gives an empty result.
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    // Each branch sets v to 0..15, moves on to the next character or throws, so v is not read
    // unset. A space or newline may fall anywhere, even between the two digits of a byte; a tab
    // throws.
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n') continue;
    else throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<u8>(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit still waiting here means an odd count, as in "abc", where c has no partner. Throwing
  // keeps a vector that lost a digit from coming out one byte short.
  if (hi >= 0) throw std::invalid_argument("odd hex");
  return out;
}

// Has to stay paired with kClientPublic: the trace's shared secret comes from this key and
// kServerPublic.
inline constexpr std::string_view kClientPrivate =
    "49 af 42 ba 7f 79 94 85 2d 71 3e f2 78 4b cb ca a7 91 1d e2 6a dc 56 42 cb 63 45 40 e7 ea 50 05";
// The same 32 bytes stand in the key_share entry of kClientHello, after the group 00 1d (x25519)
// and the length 00 20.
inline constexpr std::string_view kClientPublic =
    "99 38 1d e5 60 e4 bd 43 d2 3d 8e 43 5a 7d ba fe b3 c0 6e 51 c1 3c ae 4d 54 13 69 1e 52 9a af 2c";
inline constexpr std::string_view kServerPrivate =
    "b1 58 0e ea df 6d d5 89 b8 ef 4f 2d 56 52 57 8c c8 10 e9 98 01 91 ec 8d 05 83 08 ce a2 16 a2 1e";
// Repeated in the key_share extension of kServerHelloRecord, so a client holding kClientPrivate
// can reach kSharedSecret from that record.
inline constexpr std::string_view kServerPublic =
    "c9 82 88 76 11 20 95 fe 66 76 2b db f7 c6 72 e1 56 d6 cc 25 3b 83 3d f1 dd 69 b1 b0 4e 75 1f 0f";
// Both sides arrive at this value: the client from kClientPrivate and kServerPublic, the server
// from kServerPrivate and kClientPublic.
inline constexpr std::string_view kSharedSecret =
    "8b d4 05 4f b5 5b 9d 63 fd fb ac f9 f0 4b 9f 0d 35 e6 d6 3f 53 75 63 ef d4 62 72 90 0f 89 49 2d";

// A handshake message without a record header: type 01 and length 00 00 c0, so 4 + 192 = 196
// bytes, hashed as they stand. Adjacent literals join without a space, so the first two lines meet
// as 8302, which unhex reads as two bytes.
inline constexpr std::string_view kClientHello =
    "01 00 00 c0 03 03 cb 34 ec b1 e7 81 63 ba 1c 38 c6 da cb 19 6a 6d ff a2 1a 8d 99 12 ec 18 a2 ef 62 83"
    "02 4d ec e7 00 00 06 13 01 13 03 13 02 01 00 00 91 00 00 00 0b 00 09 00 00 06 73 65 72 76 65 72 ff 01"
    "00 01 00 00 0a 00 14 00 12 00 1d 00 17 00 18 00 19 01 00 01 01 01 02 01 03 01 04 00 23 00 00 00 33 00"
    "26 00 24 00 1d 00 20 99 38 1d e5 60 e4 bd 43 d2 3d 8e 43 5a 7d ba fe b3 c0 6e 51 c1 3c ae 4d 54 13 69"
    "1e 52 9a af 2c 00 2b 00 03 02 03 04 00 0d 00 20 00 1e 04 03 05 03 06 03 02 03 08 04 08 05 08 06 04 01"
    "05 01 06 01 02 01 04 02 05 02 06 02 02 02 00 2d 00 02 01 01 00 1c 00 02 40 01";

// Unlike kClientHello, this starts with a 5-byte record header, 16 03 03 00 5a, for 90 bytes: a
// 4-byte message header and 0x56 = 86 bytes of body. Strip the first 5 bytes before hashing,
// because the transcript covers handshake messages and not record framing.
inline constexpr std::string_view kServerHelloRecord =
    "16 03 03 00 5a 02 00 00 56 03 03 a6 af 06 a4 12 18 60 dc 5e 6e 60 24 9c d3 4c 95 93 0c 8a c5 cb 14"
    "34 da c1 55 77 2e d3 e2 69 28 00 13 01 00 00 2e 00 33 00 24 00 1d 00 20 c9 82 88 76 11 20 95 fe 66"
    "76 2b db f7 c6 72 e1 56 d6 cc 25 3b 83 3d f1 dd 69 b1 b0 4e 75 1f 0f 00 2b 00 02 03 04";

// The first message inside kServerFlightRecord, 4 + 0x24 = 40 bytes. Its extension list has 0x22 =
// 34 bytes: 24 for supported_groups, 6 for record_size_limit and 4 for an empty server_name.
inline constexpr std::string_view kEncryptedExtensions =
    "08 00 00 24 00 22 00 0a 00 14 00 12 00 1d 00 17 00 18 00 19 01 00 01 01 01 02 01 03 01 04 00 1c"
    "00 02 40 01 00 00 00 00";

// Scheme 08 04 is rsa_pss_rsae_sha256 and 00 80 announces a 128-byte signature, so the body is 2 +
// 2 + 128 = 132 = 0x84 bytes.
inline constexpr std::string_view kCertificateVerify =
    "0f 00 00 84 08 04 00 80 5a 74 7c 5d 88 fa 9b d2 e5 5a b0 85 a6 10 15 b7 21 1f 82 4c d4 84 14 5a"
    "b3 ff 52 f1 fd a8 47 7b 0b 7a bc 90 db 78 e2 d3 3a 5c 14 1a 07 86 53 fa 6b ef 78 0c 5e a2 48 ee aa"
    "a7 85 c4 f3 94 ca b6 d3 0b be 8d 48 59 ee 51 1f 60 29 57 b1 54 11 ac 02 76 71 45 9e 46 44 5c 9e a5"
    "8c 18 1e 81 8e 95 b8 c3 fb 0b f3 27 84 09 d3 be 15 2a 3d a5 04 3e 06 3d da 65 cd f5 ae a2 0d 53 df"
    "ac d4 2f 74 f3";

// The 4-byte header 14 00 00 20 in front of the 32 bytes of kServerVerifyData; the two constants
// must agree.
inline constexpr std::string_view kServerFinished =
    "14 00 00 20 9b 9b 14 1d 90 63 37 fb d2 cb dc e7 1d f4 de da 4a b4 2c 30 95 72 cb 7f ff ee 54 54 b7"
    "8f 07 18";
// The same header in front of kClientVerifyData, as sealed in kClientFinishedRecord.
inline constexpr std::string_view kClientFinished =
    "14 00 00 20 a8 ec 43 6d 67 76 34 ae 52 5a c1 fc eb e1 1a 03 9e c1 76 94 fa c6 e9 85 27 b6 42 f2 ed"
    "d5 ce 61";

// EncryptedExtensions, Certificate, CertificateVerify and Finished in one
// record under the server handshake keys.
inline constexpr std::string_view kServerFlightRecord =
    "17030302a2d1ff334a56f5bff6594a07cc87b580233f500f45e489e7f33af35e"
    "df7869fcf40aa40aa2b8ea73f848a7ca07612ef9f945cb960b4068905123ea78"
    "b111b429ba9191cd05d2a389280f526134aadc7fc78c4b729df828b5ecf7b13b"
    "d9aefb0e57f271585b8ea9bb355c7c79020716cfb9b1183ef3ab20e37d57a6b9"
    "d7477609aee6e122a4cf51427325250c7d0e509289444c9b3a648f1d71035d2e"
    "d65b0e3cdd0cbae8bf2d0b227812cbb360987255cc744110c453baa4fcd61092"
    "8d809810e4b7ed1a8fd991f06aa6248204797e36a6a73b70a2559c09ead68694"
    "5ba246ab66e5edd8044b4c6de3fcf2a89441ac66272fd8fb330ef8190579b368"
    "4596c960bd596eea520a56a8d650f563aad27409960dca63d3e688611ea5e22f"
    "4415cf9538d51a200c27034272968a264ed6540c84838d89f72c24461aad6d26"
    "f59ecaba9acbbb317b66d902f4f292a36ac1b639c637ce343117b65962224531"
    "7b49eeda0c6258f100d7d961ffb138647e92ea330faeea6dfa31c7a84dc3bd7e"
    "1b7a6c7178af36879018e3f252107f243d243dc7339d5684c8b0378bf30244da"
    "8c87c843f5e56eb4c5e8280a2b48052cf93b16499a66db7cca71e4599426f7d4"
    "61e66f99882bd89fc50800becca62d6c74116dbd2972fda1fa80f85df881edbe"
    "5a37668936b335583b599186dc5c6918a396fa48a181d6b6fa4f9d62d513afbb"
    "992f2b992f67f8afe67f76913fa388cb5630c8ca01e0c65d11c66a1e2ac4c859"
    "77b7c7a6999bbf10dc35ae69f5515614636c0b9b68c19ed2e31c0b3b66763038"
    "ebba42f3b38edc0399f3a9f23faa63978c317fc9fa66a73f60f0504de93b5b84"
    "5e275592c12335ee340bbc4fddd502784016e4b3be7ef04dda49f4b440a30cb5"
    "d2af939828fd4ae3794e44f94df5a631ede42c1719bfdabf0253fe5175be898e"
    "750edc53370d2b";

// The client's Finished under the client handshake keys.
inline constexpr std::string_view kClientFinishedRecord =
    "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc"
    "44d87f38f80338ac98fc46deb384bd1caeacab6867d726c40546";
// The server's NewSessionTicket, the first record under its application keys.
inline constexpr std::string_view kServerTicketRecord =
    "17030300de3a6b8f90414a97d6959c3487680de5134a2b240e6cffac116e95d4"
    "1d6af8f6b580dcf3d11d63c758db289a015940252f55713e061dc13e078891a3"
    "8efbcf5753ad8ef170ad3c7353d16d9da773b9ca7f2b9fa1b6c0d4a3d03f75e0"
    "9c30ba1e62972ac46f75f7b981be63439b2999ce13064615139891d5e4c5b406"
    "f16e3fc181a77ca475840025db2f0a77f81b5ab05b94c01346755f69232c8651"
    "9d86cbeeac87aac347d143f9605d64f650db4d023e70e952ca49fe5137121c74"
    "bc2697687e248746d6df353005f3bce18696129c8153556b3b6c6779b37bf159"
    "85684f";
// Application data 00 01 .. 31 from each side, first record of each.
inline constexpr std::string_view kClientAppRecord =
    "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f"
    "2b9819a8a5b46b395bd54a9a20441e2b62974e1f5a6292a2977014bd1e3deae6"
    "3aeebb21694915e4";
// Length 0x43 is 67: 50 data bytes, one inner content type byte and a 16-byte tag.
// kServerTicketRecord comes first under the same keys, so this record opens with sequence number
// 1, while kClientAppRecord opens with 0.
inline constexpr std::string_view kServerAppRecord =
    "17030300432e937e11ef4ac740e538ad36005fc4a46932fc3225d05f82aa1b36"
    "e30efaf97d90e6dffc602dcb501a59a8fcc49c4bf2e5f0a21c0047c2abf33254"
    "0dd032e167c2955d";
// close_notify from the client after its application data record.
inline constexpr std::string_view kClientAlertRecord = "1703030013c9872760655666b74d7ff1153efd6db6d0b0e3";
// close_notify from the server after its application data record.
inline constexpr std::string_view kServerAlertRecord = "1703030013b58fd67166ebf599d24720cfbe7efa7a8864a9";

// Start of the key schedule without a PSK. Nothing from this connection goes into it, so a wrong
// key share does not show here but first in kHandshakeSecret.
inline constexpr std::string_view kEarlySecret =
    "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a";
inline constexpr std::string_view kHandshakeSecret =
    "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac";
// SHA-256 of kClientHello followed by the ServerHello message without its record header. It ties
// both handshake traffic secrets to the two hellos.
inline constexpr std::string_view kHelloHash =
    "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
inline constexpr std::string_view kClientHsSecret =
    "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";
inline constexpr std::string_view kServerHsSecret =
    "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
inline constexpr std::string_view kMasterSecret =
    "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919";
// Transcript hash from ClientHello through the server's Finished. Both application secrets below
// are derived with it and the client's Finished is computed over it, so it must not take in that
// later message.
inline constexpr std::string_view kServerFinishedHash =
    "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";
inline constexpr std::string_view kClientApSecret =
    "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5";
inline constexpr std::string_view kServerApSecret =
    "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";

// Keys are 16 bytes, as AES-128 needs, and IVs 12. Each pair expands from the traffic secret of
// the same side and stage. A record's nonce is the IV xored with its sequence number, so record 0
// uses the IV unchanged.
inline constexpr std::string_view kServerHsKey = "3fce516009c21727d0f2e4e86ee403bc";
inline constexpr std::string_view kServerHsIv = "5d313eb2671276ee13000b30";
inline constexpr std::string_view kClientHsKey = "dbfaa693d1762c5b666af5d950258d01";
inline constexpr std::string_view kClientHsIv = "5bd3c71b836e0b76bb73265f";
inline constexpr std::string_view kServerApKey = "9f02283b6c9c07efc26bb9f2ac92e356";
inline constexpr std::string_view kServerApIv = "cf782b88dd83549aadf1e984";
inline constexpr std::string_view kClientApKey = "17422dda596ed5d9acd890e3c63f5051";
inline constexpr std::string_view kClientApIv = "5b78923dee08579033e523d9";

// HMAC key expanded from kServerHsSecret, for the Finished message and not for records.
inline constexpr std::string_view kServerFinishedKey =
    "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8";
// HMAC under kServerFinishedKey of the transcript hash through CertificateVerify, the message just
// before Finished.
inline constexpr std::string_view kServerVerifyData =
    "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718";
// This MAC covers kServerFinishedHash under a key expanded from kClientHsSecret, so it can be
// computed as soon as the server's Finished is in the transcript.
inline constexpr std::string_view kClientVerifyData =
    "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61";

}  // namespace zv::tls13::rfc8448
