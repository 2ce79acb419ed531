/*
 * Allocates a zero-filled device path node and writes its four-byte header, leaving any payload
 * after it at zero.
 */
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

extern "C" {

EFI_DEVICE_PATH_PROTOCOL* EFIAPI CreateDeviceNode(IN UINT8 NodeType, IN UINT8 NodeSubType,
                                                  IN UINT16 NodeLength) {
  if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  auto* Node = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateZeroPool(NodeLength));
  if (Node != nullptr) {
    Node->Type = NodeType;
    Node->SubType = NodeSubType;
    // The length is stored low byte first: 0x0104 becomes 04, 01.
    Node->Length[0] = static_cast<UINT8>(NodeLength & 0xFF);
    Node->Length[1] = static_cast<UINT8>(NodeLength >> 8);
  }
  return Node;
}

} // extern "C"
