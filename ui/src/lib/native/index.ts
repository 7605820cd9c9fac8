// The page's one way to the core (`ipc`: commands, events, channels) and its HTTP client.

export * from './ipc';
export { httpFetch, type HttpFetchInit } from './http';
