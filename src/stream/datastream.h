// The data stream service's table, as the data service publishes it in the
// interface set.
#ifndef HOSTLAYER_STREAM_DATASTREAM_H_
#define HOSTLAYER_STREAM_DATASTREAM_H_

#include "hostlayer.h"

namespace hostlayer {

// The constant IDataStream table: Open, Close, Read, Seek, GetSize, Error and
// Write, in that slot order. It lives as long as the library is loaded.
const IDataStream *DataStreamInterface();

}  // namespace hostlayer

#endif  // HOSTLAYER_STREAM_DATASTREAM_H_
