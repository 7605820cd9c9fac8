import { mount } from 'svelte';
import '../app.css';
import * as native from '../lib/native';
import { theme } from '../lib/theme';
import App from './App.svelte';

// Scripts the shell or a test drives (and the developer console) use the same module.
(globalThis as { __korvelith?: typeof native }).__korvelith = native;
theme.start();
mount(App, { target: document.getElementById('app')! });
