/*
 * The three threads of the update-server link, one of each per run:
 *
 *   ConnectThread   (started by the worker) connects, retrying once a second,
 *                   then starts the sender. While the run has no verdict, a
 *                   connection that is lost (not one the server closed on
 *                   purpose) is made again the same way once it is released;
 *                   after the verdict, or the server's close, the thread ends;
 *   SenderThread    starts the receiver, sends the hello with the machine
 *                   profile (the first one that goes out is noted in
 *                   UpdateState: the verdict's deadline counts from it), then
 *                   a heartbeat at once and one every second until a send
 *                   fails; then closes the link;
 *   ReceiverThread  handles server messages (protocol.h) until a verdict, the
 *                   server's close, or a failed read.
 *
 * Each of the sender and the receiver releases the link when it ends
 * (connection.h), so the socket is released only when neither uses it.
 */
#pragma once

// The connect thread: ConnectToServer on UPDATE_SERVER_PORT without limit,
// then starts SenderThread, and again after a lost link while the run has no
// verdict. Returns 0 once a link has ended after the verdict or by the
// server's close, -1 when the socket library cannot start (no further
// attempt is made).
int ConnectThread(const char* hostName);

// The sender thread. Returns -1.
int SenderThread();

// The receiver thread: HandleServerMessages on the link. Returns -1.
int ReceiverThread();
