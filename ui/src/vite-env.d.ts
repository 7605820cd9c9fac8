/// <reference types="svelte" />
/// <reference types="vite/client" />
declare const __KORVELITH_BUILD_VERSION__: string;
declare const __KORVELITH_PLATFORM__: 'mac' | 'linux';
