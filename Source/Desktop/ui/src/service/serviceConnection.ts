// The page's connection to the background service as its last event said, read outside React: a failure
// that arrives with the lost connection is known for one before the page has rendered the loss.
let connected: boolean | undefined;

// `undefined` while no connection provider is listening.
export function setServiceConnected(value: boolean | undefined): void {
  connected = value;
}

export function serviceConnectionLost(): boolean {
  return connected === false;
}
