/*
 * Maps the compression folder's error codes to fixed English texts and throws them; the
 * one-argument EqvZLibError constructor fetches its message from here.
 */
#include "compress/qvZLibBase.h"

namespace qv {

// zeUnknown (-110) has no case and takes the default, as would a new enum value added without one.
std::string ZLibErrorText(int ACode) {
  switch (ACode) {
    case zeOldInput: return "Old input was not completely processed";
    case zeInvalidStreamOperation: return "Invalid Stream operation";
    case zeInvalidCrc: return "Uncompressing error - invalid crc";
    case zeInvalidDataSize: return "Uncompressing error - invalid data size";
    case zeNotByteAligned: return "Bit buffer is not byte aligned";
    case zeArgumentOutOfRange: return "Argument out of range";
    case zeStaticTreeLength: return "Static tree length illegal";
    case zeWindowFull: return "Window is full";
    case zeInvalidOperation: return "Invalid operation";
    case zeHeaderChecksum: return "Header checksum illegal";
    case zeCompressionMethod: return "Compression Method unknown";
    case zeRepLengthCode: return "Illegal rep length code";
    case zeRepDistanceCode: return "Illegal rep dist code";
    case zeUnknownMode: return "Inflater unknown mode";
    case zeAdlerMismatch: return "Adler chksum doesn't match";
    case zeUnknownBlockType: return "Unknown block type ";
    case zeBrokenStoredBlock: return "Broken uncompressed block";
    case zeNeedDictionary: return "Need a dictionary";
    default: return "Unknown error";
  }
}

// Declared [[noreturn]], so callers use it as a guard with no return after it: SetData with ACount
// -1 throws -106 before Data, Start or End change.
void RaiseZLibError(int ACode) { throw EqvZLibError(ACode); }

}  // namespace qv
