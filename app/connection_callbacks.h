// What the connection manager tells the application through the connector
// (WbsConnector, set by main): the acknowledgements and the sign of life.
// The stored-server reader and writer are the cloud record's
// (app/cloud_record.h).
#pragma once

// One line each (the frame reader's thread or a reconnection's).
void ackPing();
void ackClose();
void ackReconnect();
// Records the last contact with the service in the platform (frame reader).
void vdUpdateLastActive();
