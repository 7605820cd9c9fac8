import { mount } from 'svelte';
import '../app.css';
import { capabilities, chatStore } from '../lib/chat';
import { bootChat } from '../lib/chat/boot';
import * as native from '../lib/native';
import * as stores from '../lib/storage';
import { theme } from '../lib/theme';
import App from './App.svelte';

// Scripts the shell or a test drives (and the developer console) use the same module.
(globalThis as { __korvelith?: typeof native }).__korvelith = native;
(globalThis as { __korvelithChat?: object }).__korvelithChat = { chatStore, capabilities };
(globalThis as { __korvelithStores?: typeof stores }).__korvelithStores = stores;
theme.start();
bootChat();
mount(App, { target: document.getElementById('app')! });
