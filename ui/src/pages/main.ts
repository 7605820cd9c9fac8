import { mount } from 'svelte';
import '../app.css';
import * as native from '../lib/native';
import * as storage from '../lib/storage';
import { activeModel, capabilities, chatStore, settings, workspaceStore } from '../lib/stores';
import { theme } from '../lib/theme';
import App from './App.svelte';

// Scripts the shell or a test drives (and the developer console) use the same module.
(globalThis as { __korvelith?: typeof native }).__korvelith = native;
(globalThis as { __korvelithChat?: object }).__korvelithChat = { chatStore, capabilities };
(globalThis as { __korvelithStores?: object }).__korvelithStores = { ...storage, settings, workspaceStore, activeModel };
theme.start();
mount(App, { target: document.getElementById('app')! });
